/*
 * Reads semantic versions from text, writes them back and puts them in a total order. Parsing cuts
 * the build metadata and then the pre-release off the end, and what is left must be three numbers.
 * The helpers throw a Report about the fault they meet, and parse() wraps it with the whole input.
 * Comparison takes the numbers first, then the pre-release list, then the build list.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <charconv>

#include "base/debug_quote.hpp"
#include "base/report.hpp"

namespace quorveld {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

std::uint64_t parse_number(std::string_view text, const char* what) {
  if (text.empty()) throw report("empty {} version number", what);
  for (char c : text) {
    if (!is_digit(c))
      throw report("unexpected character {} in {} version number", debug_quoted(c), what);
  }
  // A lone "0" passes; "01" does not.
  if (text.size() > 1 && text[0] == '0')
    throw report("invalid leading zero in {} version number", what);
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The digits were checked above, so a failure here means overflow, as with 18446744073709551616.
  if (ec != std::errc() || ptr != text.data() + text.size())
    throw report("value of {} version number exceeds the largest 64-bit integer", what);
  return v;
}

std::vector<std::string> parse_identifiers(std::string_view text, bool pre) {
  const char* what = pre ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    // A count of npos takes the rest of the text. For "a." the second round starts at the end,
    // where substr still gives an empty view, so the trailing dot is refused as an empty segment.
    std::string_view id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) throw report("empty identifier segment in {}", what);
    for (char c : id)
      if (!is_ident_char(c)) throw report("unexpected character {} in {}", debug_quoted(c), what);
    // Build metadata may keep leading zeros: "1.0.0+001" parses and "1.0.0-001" does not. "0a" is
    // not numeric and passes in both.
    if (pre && is_numeric(id) && id.size() > 1 && id[0] == '0')
      throw report("invalid leading zero in pre-release identifier {}", debug_quoted(id));
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers compare as numbers (by length first: no leading zeros in pre-release,
// and build metadata compares equal values with more zeros as greater) and below
// alphanumeric ones, which compare in ASCII order; a longer list wins when all before
// are equal.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool an = is_numeric(a[i]);
    const bool bn = is_numeric(b[i]);
    if (an && bn) {
      std::string_view x = a[i], y = b[i];
      auto strip = [](std::string_view s) {
        std::size_t k = s.find_first_not_of('0');
        // An identifier made of zeros keeps its last digit, so "00" and "0" both reduce to "0".
        return k == std::string_view::npos ? s.substr(s.size() - 1) : s.substr(k);
      };
      std::string_view xs = strip(x), ys = strip(y);
      // Without leading zeros the longer number is the larger, so "9" comes before "10" and values
      // beyond 64 bits need no conversion. "007" and "7" tie here and are told apart by their full
      // length below.
      if (auto c = xs.size() <=> ys.size(); c != 0) return c;
      if (auto c = xs.compare(ys) <=> 0; c != 0) return c;
      if (auto c = x.size() <=> y.size(); c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // Puts "alpha" before "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

SemVer SemVer::parse(std::string_view text) {
  try {
    if (text.empty()) throw report("empty string, expected a semantic version");
    SemVer v;
    std::string_view rest = text;
    std::string_view build_text, pre_text;
    // The flags keep "1.0.0-" apart from "1.0.0": the first has an empty pre-release text, which
    // parse_identifiers refuses.
    bool has_build = false, has_pre = false;
    // The "+" is cut first because build metadata may contain "-": "1.0.0+a-b" has no pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
      build_text = rest.substr(plus + 1);
      rest = rest.substr(0, plus);
      has_build = true;
    }
    if (auto minus = rest.find('-'); minus != std::string_view::npos) {
      pre_text = rest.substr(minus + 1);
      rest = rest.substr(0, minus);
      has_pre = true;
    }
    std::size_t d1 = rest.find('.');
    if (d1 == std::string_view::npos) throw report("expected a minor version number");
    std::size_t d2 = rest.find('.', d1 + 1);
    if (d2 == std::string_view::npos) throw report("expected a patch version number");
    v.major = parse_number(rest.substr(0, d1), "major");
    v.minor = parse_number(rest.substr(d1 + 1, d2 - d1 - 1), "minor");
    v.patch = parse_number(rest.substr(d2 + 1), "patch");
    if (has_pre) v.pre = parse_identifiers(pre_text, true);
    if (has_build) v.build = parse_identifiers(build_text, false);
    return v;
  } catch (Report& e) {
    // The exception is caught by reference, so the rethrow carries the added context.
    e.context("invalid semantic version {}", debug_quoted(text));
    throw;
  }
}

std::optional<SemVer> SemVer::try_parse(std::string_view text) {
  try {
    return parse(text);
  } catch (const Report&) {
    return std::nullopt;
  }
}

std::string SemVer::str() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += fmt::format("-{}", fmt::join(pre, "."));
  if (!build.empty()) out += fmt::format("+{}", fmt::join(build, "."));
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks above the same version with one.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // An empty list ranks lowest, so 1.0.0 comes before 1.0.0+1.
  return compare_identifiers(a.build, b.build);
}

}  // namespace quorveld
