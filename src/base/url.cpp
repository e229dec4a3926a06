#include "base/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/ascii.hpp"
#include "base/debug_quote.hpp"
#include "base/form_url.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"

namespace quorveld {
namespace {

namespace urls = boost::urls;


// Schemes that the URL Standard treats specially, with their default ports.
struct Special {
  std::string_view scheme;
  std::optional<std::uint16_t> port;
};
constexpr Special kSpecial[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}};

const Special* special(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

// Leading and trailing controls and spaces are dropped and tabs and newlines removed
// anywhere, as browsers do with pasted addresses.
std::string strip(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : text.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// The scheme of an input, when it starts with one ("alpha *(alpha / digit / + - .) :").
std::optional<std::string> scheme_of(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return ascii_lowercase(s.substr(0, i));
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  return std::nullopt;
}

// "." and ".." segments (also written %2e) are resolved; the result keeps the leading "/".
std::string remove_dot_segments(std::string_view path) {
  auto is_dot = [](std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); };
  auto is_dot_dot = [](std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
  };
  std::vector<std::string_view> out;
  std::size_t start = 1;  // after the leading '/'
  bool trailing_slash = false;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const bool last = slash == std::string_view::npos;
    if (is_dot_dot(seg)) {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else if (is_dot(seg)) {
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  if (trailing_slash || result.empty()) result += '/';
  return result;
}


// ---- Hosts, as the URL Standard parses and writes them --------------------------------

// One part of an IPv4 address: decimal, octal after a leading "0", hexadecimal after
// "0x". Nothing when the part is not a number of these forms.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (char c : part) {
    const int d = hex_digit_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Anything past 2^32 is already too large; stop before the number can wrap.
    if (n > (std::uint64_t{1} << 40)) continue;
    n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  return n;
}

// Whether the last label (a final empty one aside) is a number, which makes the host an
// IPv4 address or invalid.
bool ends_in_a_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::string ipv4_text(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

// "127.1", "0x7f.0.0.1", "2130706433": one to four numbers, the last filling the bytes
// the others leave.
std::string parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) throw report("invalid IPv4 address {}: more than four parts", debug_quoted(host));
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = ipv4_number(part);
    if (!n) throw report("invalid IPv4 address {}", debug_quoted(host));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) throw report("invalid IPv4 address {}: a part is over 255", debug_quoted(host));
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << last_bits))
    throw report("invalid IPv4 address {}: out of range", debug_quoted(host));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return ipv4_text(static_cast<std::uint32_t>(address));
}

// The text between the brackets of "[...]", with an embedded IPv4 address allowed at the end.
std::array<std::uint16_t, 8> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  auto fail = [&](std::string_view why) -> void {
    throw report("invalid IPv6 address {}: {}", debug_quoted(in), why);
  };
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  const std::size_t n = in.size();
  if (i < n && in[i] == ':') {
    if (i + 1 >= n || in[i + 1] != ':') fail("a lone leading colon");
    i += 2;
    compress = ++piece;
  }
  while (i < n) {
    if (piece == 8) fail("more than eight pieces");
    if (in[i] == ':') {
      if (compress) fail("two \"::\"");
      ++i;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && i < n && hex_digit_value(in[i]) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(in[i]));
      ++i;
      ++length;
    }
    if (i < n && in[i] == '.') {
      if (length == 0) fail("an empty IPv4 part");
      i -= length;
      if (piece > 6) fail("no room for an IPv4 address");
      std::size_t seen = 0;
      while (i < n) {
        std::optional<std::uint32_t> part;
        if (seen > 0) {
          if (in[i] == '.' && seen < 4) ++i;
          else fail("a bad IPv4 part");
        }
        if (i >= n || in[i] < '0' || in[i] > '9') fail("a bad IPv4 part");
        while (i < n && in[i] >= '0' && in[i] <= '9') {
          const std::uint32_t d = static_cast<std::uint32_t>(in[i] - '0');
          if (!part) part = d;
          else if (*part == 0) fail("a leading zero in an IPv4 part");
          else part = *part * 10 + d;
          if (*part > 255) fail("an IPv4 part over 255");
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) fail("an IPv4 address of fewer than four parts");
      break;
    }
    if (i < n && in[i] == ':') {
      ++i;
      if (i >= n) fail("a trailing colon");
    } else if (i < n) {
      fail("an unexpected character");
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    fail("fewer than eight pieces");
  }
  return address;
}

// Lower-case hexadecimal pieces, the first longest run of two or more zero pieces as "::".
std::string ipv6_text(const std::array<std::uint16_t, 8>& address) {
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Browsers refuse fewer characters in a domain; these URLs are written into nix.conf and
// netrc files and read again, so a domain keeps to the characters of an RFC 3986 name.
bool forbidden_domain_code_point(unsigned char c) {
  const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) !=
                           std::string_view::npos;
  return !allowed;
}

// A domain through UTS #46 (non-transitional, as browsers do): "bücher.de" becomes
// "xn--bcher-kva.de". A plain ASCII name without A-labels only needs lower case.
std::string domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  const std::string lowered = ascii_lowercase(domain);
  if (ascii && lowered.find("xn--") == std::string::npos) return lowered;
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) throw report("invalid domain {}: {}", debug_quoted(domain), idn2_strerror(rc));
  std::string result(out);
  idn2_free(out);
  return result;
}

// The host of a URL of a web scheme: an IPv6 address in its compressed form, an IPv4
// address in any of its forms written as four decimal numbers, or a domain in ASCII.
std::string special_host(std::string_view encoded) {
  if (!encoded.empty() && encoded.front() == '[') {
    if (encoded.back() != ']') throw report("invalid host {}", debug_quoted(encoded));
    return ipv6_text(parse_ipv6(encoded.substr(1, encoded.size() - 2)));
  }
  const std::string domain = percent_decode(encoded);
  if (!is_valid_utf8(domain)) throw report("invalid host {}: not UTF-8", debug_quoted(encoded));
  const std::string ascii = domain_to_ascii(domain);
  if (ascii.empty()) throw report("empty host");
  for (char c : ascii)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c)))
      throw report("invalid host {}: it holds a forbidden character", debug_quoted(encoded));
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// The host of a URL of another scheme is opaque, but an IPv6 address is still written in
// its compressed form.
std::string opaque_host(std::string_view encoded) {
  if (!encoded.empty() && encoded.front() == '[' && encoded.back() == ']' &&
      encoded.find_first_not_of("0123456789abcdefABCDEF:.[]") == std::string_view::npos)
    return ipv6_text(parse_ipv6(encoded.substr(1, encoded.size() - 2)));
  return std::string(encoded);
}

}  // namespace

namespace {

struct UrlParts {
  std::string scheme, userinfo, host, path;
  bool has_authority = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> query, fragment;
};

UrlParts normalize(urls::url_view v) {
  UrlParts p;
  p.scheme = ascii_lowercase(v.scheme());
  const Special* sp = special(p.scheme);
  p.has_authority = v.has_authority();
  std::string_view path = v.encoded_path();
  if (p.has_authority) {
    if (v.has_userinfo()) p.userinfo = std::string(v.encoded_userinfo());
    // Boost keeps an IP literal's brackets in the encoded host.
    std::string host(v.encoded_host());
    // The parser lets an authority run straight into a path without "/" ("h:12a/"), and
    // ends an IPv4-looking host early ("1.2.3.0x/" as "1.2.3.0" and "x/").
    if (!path.empty() && path.front() != '/') {
      if (v.has_port())
        throw report("invalid port number {}", debug_quoted(std::string(v.port()) + std::string(path)));
      if (v.host_type() != urls::host_type::ipv4)
        throw report("invalid host {}", debug_quoted(host + std::string(path)));
      const std::size_t slash = std::min(path.find('/'), path.size());
      host += path.substr(0, slash);
      path.remove_prefix(slash);
    }
    if (sp != nullptr && !(p.scheme == "file" && host.empty()))
      p.host = special_host(host);
    else
      p.host = opaque_host(host);
    if (v.has_port() && !v.port().empty()) {
      const std::string_view digits = v.port();
      std::uint32_t n = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') throw report("invalid port number {}", debug_quoted(digits));
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > 65535) throw report("invalid port number {}", debug_quoted(digits));
      }
      if (sp == nullptr || sp->port != n) p.port = static_cast<std::uint16_t>(n);
    }
  }
  if (sp != nullptr && p.scheme != "file" && p.host.empty()) throw report("empty host");
  if (sp != nullptr && p.scheme == "file" && p.port) throw report("a file URL takes no port");

  // Each case builds the path once: assigning "/" over a freshly copied path trips a
  // false -Wrestrict in g++ 12 at -O2 and above.
  const bool hierarchical = sp != nullptr || p.has_authority;
  if (hierarchical && path.empty()) {
    if (sp != nullptr) p.path.push_back('/');
  } else if (hierarchical || (!path.empty() && path[0] == '/')) {
    p.path = remove_dot_segments(path);
  } else {
    p.path = std::string(path);
  }
  if (v.has_query()) p.query = std::string(v.encoded_query());
  if (v.has_fragment()) p.fragment = std::string(v.encoded_fragment());
  return p;
}

}  // namespace

namespace {

urls::url_view parse_absolute(const std::string& text, std::string_view original) {
  auto r = urls::parse_uri(text);
  if (!r) {
    if (!scheme_of(text) && urls::parse_relative_ref(text))
      throw report("invalid URL {}: relative URL without a base", debug_quoted(original));
    throw report("invalid URL {}: {}", debug_quoted(original), r.error().message());
  }
  return *r;
}

// Characters that browsers percent-encode in the path, query and fragment rather than
// refuse: spaces, controls, quotes, angle brackets, backticks, braces and non-ASCII bytes
// (and "'" in the query of a web scheme). The host is left alone, so a space there is refused.
// A relative reference counts as web when its base is.
std::string encode_tail(const std::string& text, bool web_base = false) {
  const auto scheme = scheme_of(text);
  std::size_t start = scheme ? scheme->size() + 1 : 0;
  std::string out = text.substr(0, start);
  if (text.compare(start, 2, "//") == 0) {
    // Bytes beyond ASCII in the authority (an international domain name) are carried
    // percent-encoded; the host parser decodes them again.
    const std::size_t end = std::min(text.find_first_of("/?#", start + 2), text.size());
    for (std::size_t i = start; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80)
        out += fmt::format("%{:02X}", c);
      else
        out += static_cast<char>(c);
    }
    start = end;
  }
  const bool web = scheme ? special(*scheme) != nullptr : web_base;
  enum { path, query, fragment } part = path;
  for (std::size_t i = start; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '?' && part == path) part = query;
    if (c == '#' && part != fragment) part = fragment;
    const bool in_query = part == query;
    const bool encode = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' ||
                        c == '{' || c == '}' || (web && in_query && c == '\'');
    if (encode)
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Web schemes ignore how many slashes (forward or back) follow the scheme:
// "http:example.com", "http:/example.com" and "http:\\example.com" all name the host.
std::string prepare(std::string_view original) {
  std::string text = strip(original);
  if (auto scheme = scheme_of(text); scheme && special(*scheme) && *scheme != "file") {
    std::size_t rest = scheme->size() + 1;
    std::size_t k = rest;
    while (k < text.size() && (text[k] == '/' || text[k] == '\\')) ++k;
    text = text.substr(0, rest) + "//" + text.substr(k);
    // Backslashes count as slashes up to the query.
    for (std::size_t i = rest; i < text.size() && text[i] != '?' && text[i] != '#'; ++i)
      if (text[i] == '\\') text[i] = '/';
  }
  return text;
}

}  // namespace

void Url::reserialize() {
  std::string s = scheme_ + ":";
  if (has_authority_) {
    s += "//";
    if (!userinfo_.empty()) s += userinfo_ + "@";
    s += host_;
    if (port_) s += fmt::format(":{}", *port_);
  } else if (path_.starts_with("//")) {
    // Without an authority, a path starting with "//" would read back as one: "/." keeps
    // it a path ("file:/..//x" is "file:/.//x").
    s += "/.";
  }
  s += path_;
  if (query_) s += "?" + *query_;
  if (fragment_) s += "#" + *fragment_;
  serialized_ = std::move(s);
}

std::string Url::redacted() const {
  const auto colon = userinfo_.find(':');
  if (colon == std::string::npos) return serialized_;
  // The userinfo follows "scheme://".
  std::string text = serialized_;
  text.replace(scheme_.size() + 3, userinfo_.size(),
               fmt::format("{}:[redacted]", std::string_view(userinfo_).substr(0, colon)));
  return text;
}

Url Url::parse(std::string_view text) {
  const std::string prepared = encode_tail(prepare(text));
  urls::url_view v = parse_absolute(prepared, text);
  try {
    Url u;
    auto p = normalize(v);
    u.scheme_ = std::move(p.scheme);
    u.userinfo_ = std::move(p.userinfo);
    u.has_authority_ = p.has_authority;
    u.host_ = std::move(p.host);
    u.port_ = p.port;
    u.path_ = std::move(p.path);
    u.query_ = std::move(p.query);
    u.fragment_ = std::move(p.fragment);
    u.reserialize();
    return u;
  } catch (Report& e) {
    e.context("invalid URL {}", debug_quoted(text));
    throw;
  }
}

std::optional<Url> Url::try_parse(std::string_view text) {
  try {
    return parse(text);
  } catch (const Report&) {
    return std::nullopt;
  }
}

std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  if (port_) return port_;
  if (const Special* sp = special(scheme_)) return sp->port;
  return std::nullopt;
}

std::optional<std::string_view> Url::query() const noexcept {
  if (query_) return std::string_view(*query_);
  return std::nullopt;
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (fragment_) return std::string_view(*fragment_);
  return std::nullopt;
}

Url Url::join(std::string_view reference) const {
  const bool web = special(scheme_) != nullptr;
  std::string ref = strip(reference);
  if (web)
    for (std::size_t i = 0; i < ref.size() && ref[i] != '?' && ref[i] != '#'; ++i)
      if (ref[i] == '\\') ref[i] = '/';
  ref = encode_tail(ref, web);
  auto r = urls::parse_uri_reference(ref);
  if (!r)
    throw report("invalid URL reference {}: {}", debug_quoted(reference), r.error().message());
  if (r->has_scheme()) return parse(ref);
  urls::url out;
  auto parsed = urls::parse_uri(serialized_);
  if (!parsed)
    throw report("cannot join to {}: {}", debug_quoted(serialized_), parsed.error().message());
  // The base's fragment never carries over to the result.
  urls::url base(*parsed);
  base.remove_fragment();
  if (auto rr = urls::resolve(base, *r, out); !rr)
    throw report("cannot join {} to {}: {}", debug_quoted(reference), debug_quoted(serialized_),
                 rr.error().message());
  return parse(out.buffer());
}

void Url::set_path(std::string_view path) {
  try {
    urls::url u(serialized_);
    u.set_encoded_path(path);
    *this = parse(u.buffer());
  } catch (const std::exception& e) {
    throw report("invalid URL path {}: {}", debug_quoted(path), e.what());
  }
}

void Url::set_query(std::optional<std::string_view> query) {
  try {
    urls::url u(serialized_);
    if (query)
      u.set_encoded_query(*query);
    else
      u.remove_query();
    *this = parse(u.buffer());
  } catch (const std::exception& e) {
    throw report("invalid URL query {}: {}", debug_quoted(query.value_or("")), e.what());
  }
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  try {
    urls::url u(serialized_);
    if (fragment)
      u.set_encoded_fragment(*fragment);
    else
      u.remove_fragment();
    *this = parse(u.buffer());
  } catch (const std::exception& e) {
    throw report("invalid URL fragment {}: {}", debug_quoted(fragment.value_or("")), e.what());
  }
}

std::string debug(const Url& url) { return fmt::format("Url({})", debug_quoted(url.redacted())); }

}  // namespace quorveld
