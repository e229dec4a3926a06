#include "base/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/debug_quote.hpp"
#include "base/report.hpp"

namespace quorveld {
namespace {

namespace urls = boost::urls;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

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
    if (c == ':') return lower(s.substr(0, i));
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  return std::nullopt;
}

// "." and ".." segments (also written %2e) are resolved; the result keeps the leading "/".
std::string remove_dot_segments(std::string_view path) {
  auto is_dot = [](std::string_view s) { return s == "." || iequals(s, "%2e"); };
  auto is_dot_dot = [](std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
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
  p.scheme = lower(v.scheme());
  const Special* sp = special(p.scheme);
  p.has_authority = v.has_authority();
  if (p.has_authority) {
    if (v.has_userinfo()) p.userinfo = std::string(v.encoded_userinfo());
    // The parser lets an authority run straight into a path without "/" ("h:12a/").
    if (!v.encoded_path().empty() && v.encoded_path().front() != '/') {
      if (v.has_port())
        throw report("invalid port number {}",
                     debug_quoted(std::string(v.port()) + std::string(v.encoded_path())));
      throw report("invalid host {}",
                   debug_quoted(std::string(v.encoded_host()) + std::string(v.encoded_path())));
    }
    p.host = std::string(v.encoded_host());
    if (sp != nullptr) p.host = lower(p.host);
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
  const std::string_view path = v.encoded_path();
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
  if (text.compare(start, 2, "//") == 0) {
    start = text.find_first_of("/?#", start + 2);
    if (start == std::string::npos) return text;
  }
  const bool web = scheme ? special(*scheme) != nullptr : web_base;
  std::string out = text.substr(0, start);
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

}  // namespace quorveld
