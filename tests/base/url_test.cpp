#include "base/url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/report.hpp"

namespace quorveld {
namespace {

using ::testing::HasSubstr;

TEST(Url, SerialisesLikeBrowsers) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://Example.COM:443/Path?Q=1#F", "https://example.com/Path?Q=1#F"},
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"https://example.com:80", "https://example.com:80/"},
      {"ws://h:80/x", "ws://h/x"},
      {"wss://h:443", "wss://h/"},
      {"http://h:/", "http://h/"},
      {"http://h:08080/", "http://h:8080/"},
      {"http://user:pass@H/", "http://user:pass@h/"},
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2E%2e/b", "http://h/b"},
      {"http://h/a/..", "http://h/"},
      {"http://h/..", "http://h/"},
      {"http://h?q", "http://h/?q"},
      {"http://h#", "http://h/#"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://127.0.0.1:80", "http://127.0.0.1/"},
      {"  https://h/x \n", "https://h/x"},
      {"http:example.com/a", "http://example.com/a"},
      {"https:\\\\h\\", "https://h/"},
      {"s3://Bucket/Key?region=eu", "s3://Bucket/Key?region=eu"},
      {"FOO://h:80", "foo://h:80"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"file:///nix/store/x", "file:///nix/store/x"},
      {"unix:/run/quorvel.sock", "unix:/run/quorvel.sock"},
      {"https://h/a b/\xc3\xa9?q=a b'c#x y", "https://h/a%20b/%C3%A9?q=a%20b%27c#x%20y"},
      {"s3://b/k?x='y'", "s3://b/k?x='y'"},
      {"https://h/p?a#b?c", "https://h/p?a#b?c"},
      {"file:/..//etc/nix", "file:/.//etc/nix"},
      {"unix:/..//x", "unix:/.//x"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    const Url u = Url::parse(in);
    EXPECT_EQ(u.str(), out);
    EXPECT_EQ(fmt::format("{}", u), out);
    EXPECT_EQ(Url::parse(out), u);  // serialising again changes nothing
  }
}

TEST(Url, HostsAsBrowsersWriteThem) {
  const std::pair<const char*, const char*> cases[] = {
      // IPv4 in every form browsers accept: short, hexadecimal, octal, one number.
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://0X7F.000.0.01/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0x7f000001:8080/", "http://127.0.0.1:8080/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://1.2.3.0x/", "http://1.2.3.0/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      // IPv6: lower case, the first longest run of zeros as "::", embedded IPv4 as hex.
      {"https://[0:0:0:0:0:0:0:1]:8443/", "https://[::1]:8443/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"s3://[0::1]/k", "s3://[::1]/k"},
      // Domains through UTS #46.
      {"http://b\xc3\xbc" "cher.de/", "http://xn--bcher-kva.de/"},
      {"http://B%C3%BCcher.DE/", "http://xn--bcher-kva.de/"},
      {"https://xn--bcher-kva.de/", "https://xn--bcher-kva.de/"},
      {"http://\xef\xbc\xa1.example/", "http://a.example/"},  // full-width A
      {"http://api.10.0.0.1.example/", "http://api.10.0.0.1.example/"},
      {"http://0x7g/", "http://0x7g/"},  // not a number: a name
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    const Url u = Url::parse(in);
    EXPECT_EQ(u.str(), out);
    EXPECT_EQ(Url::parse(out), u);
  }
  const std::pair<const char*, const char*> refused[] = {
      {"http://api.10.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://example.0x/", "invalid IPv4 address"},
      {"http://[1:2:3:4:5:6:7]/", "invalid URL"},
      {"http://a%2Fb/", "forbidden character"},
      {"http://a%00b/", "forbidden character"},
      {"http://a%60b/", "forbidden character"},
      {"http://%FF/", "not UTF-8"},
      {"http://a\xe2\x80\x8d" "b.example/", "invalid domain"},  // a joiner between letters
  };
  for (const auto& [in, message] : refused) {
    SCOPED_TRACE(in);
    EXPECT_THAT([&] { Url::parse(in); }, ::testing::ThrowsMessage<Report>(HasSubstr(message)));
  }
}

TEST(Url, Accessors) {
  const Url u = Url::parse("HTTPS://me@Cache.Example.com:8443/a%20b?x=1&y#frag");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.userinfo(), "me");
  EXPECT_EQ(u.host(), "cache.example.com");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.port_or_default(), 8443);
  EXPECT_EQ(u.path(), "/a%20b");
  EXPECT_EQ(u.query(), "x=1&y");
  EXPECT_EQ(u.fragment(), "frag");

  const Url plain = Url::parse("https://h");
  EXPECT_EQ(plain.port(), std::nullopt);
  EXPECT_EQ(plain.port_or_default(), 443);
  EXPECT_EQ(plain.query(), std::nullopt);
  EXPECT_EQ(plain.fragment(), std::nullopt);
  EXPECT_EQ(Url::parse("http://h?").query(), "");
  EXPECT_EQ(Url::parse("s3://b/k").port_or_default(), std::nullopt);
}

TEST(Url, RedactedHidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/", "https://example.com/"},
      {"https://user@example.com/", "https://user@example.com/"},
      {"https://user:secret@example.com/p?user:secret", "https://user:[redacted]@example.com/p?user:secret"},
      {"https://s:@example.com/", "https://s:[redacted]@example.com/"},
      {"https://:pw@example.com/", "https://:[redacted]@example.com/"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(Url::parse(text).redacted(), shown) << text;
}

TEST(Url, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"/just/a/path", "relative URL without a base"},
      {"example.com", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://:443/", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:99999999999999999999/", "invalid port number"},
      {"http://h:12a/", "invalid URL"},
      {"http://exa mple.com/", "invalid URL"},
      {"file://h:1/x", "no port"},
      // Outside text is echoed in its escaped debug form.
      {"http://h\xff\x1b/", R"(invalid URL "http://h\x{ff}\u{1b}/")"},
  };
  for (const auto& [in, message] : cases) {
    SCOPED_TRACE(in);
    EXPECT_THAT([&] { Url::parse(in); }, ::testing::ThrowsMessage<Report>(HasSubstr(message)));
    EXPECT_EQ(Url::try_parse(in), std::nullopt);
  }
}

TEST(Url, JoinAndSet) {
  const Url base = Url::parse("https://h.example/api/v1/items?q=1#f");
  const std::pair<const char*, const char*> joins[] = {
      {"status", "https://h.example/api/v1/status"},
      {"/token", "https://h.example/token"},
      {"../v2/", "https://h.example/api/v2/"},
      {"?page=2", "https://h.example/api/v1/items?page=2"},
      {"#top", "https://h.example/api/v1/items?q=1#top"},
      {"//other.example:443/x", "https://other.example/x"},
      {"HTTP://Else:80", "http://else/"},
      {"", "https://h.example/api/v1/items?q=1"},
      {"a b\\c?d e", "https://h.example/api/v1/a%20b/c?d%20e"},
  };
  for (const auto& [ref, out] : joins) EXPECT_EQ(base.join(ref).str(), out) << ref;
  EXPECT_THROW(base.join("http://h:70000/"), Report);

  Url u = Url::parse("https://h:8443/old?x#f");
  u.set_path("/new/./path");
  EXPECT_EQ(u.str(), "https://h:8443/new/path?x#f");
  u.set_query("a=b");
  EXPECT_EQ(u.str(), "https://h:8443/new/path?a=b#f");
  u.set_query(std::nullopt);
  u.set_fragment(std::nullopt);
  EXPECT_EQ(u.str(), "https://h:8443/new/path");
  u.set_path("");
  EXPECT_EQ(u.str(), "https://h:8443/");
  EXPECT_THROW(u.set_query("bad%zz"), Report);
  EXPECT_EQ(u.str(), "https://h:8443/");
}

}  // namespace
}  // namespace quorveld
