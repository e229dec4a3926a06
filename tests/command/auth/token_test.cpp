/*
 * Exercises the device token commands at two levels: the helpers for dates, column widths, tables
 * and URL paths on their own, then whole subcommands against an HTTP server run by the test.
 * Service ties a whole run together with a scratch directory, a token file path, the server and an
 * io_context. A test writes the token file and registers its routes first, then calls run(), which
 * sends descriptors 1 and 2 to files while the subcommand works. Both texts and the one-line error
 * come back as an Outcome to compare.
 */
#include "command/auth/token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/report.hpp"
#include "base/uuid.hpp"
#include "support/async.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::command::auth::token {
namespace {

using quorveld::testing::FakeRequest;
using quorveld::testing::respond;

TEST(DeviceTokens, DatesAndWidths) {
  EXPECT_EQ(format_date(std::nullopt), "never");
  // The offset is taken off, so 01:30:59+01:00 becomes 00:30 UTC. Seconds are cut, not rounded:
  // 23:59:59.999 below stays 23:59 and does not roll over into the year 2000.
  EXPECT_EQ(format_date(parse_rfc3339("2025-01-01T01:30:59+01:00")), "2025-01-01 00:30 UTC");
  EXPECT_EQ(format_date(parse_rfc3339("1999-12-31T23:59:59.999Z")), "1999-12-31 23:59 UTC");
  EXPECT_EQ(display_width("abc"), 3u);
  // Width counts terminal columns, not bytes: this text has 6 bytes but takes 4 columns, and the
  // next has 6 bytes for two characters of two columns each.
  EXPECT_EQ(display_width("d\xc3\xa9j\xc3\xa0"), 4u);            // déjà
  EXPECT_EQ(display_width("\xe6\x97\xa5\xe6\x9c\xac"), 4u);      // 日本
  EXPECT_EQ(display_width("e\xcc\x81"), 1u);                     // e + combining acute
}

TEST(DeviceTokens, TableIsFramedAndAlignedByDisplayWidth) {
  // The description is 9 bytes but 7 columns wide, and its heading is 11, so the cell must be
  // padded with 4 spaces. Padding by bytes would add 2 and break the right border.
  std::vector<TokenRow> rows{{"0190a1b2-0000-7000-8000-000000000001", "CI \xe6\x97\xa5\xe6\x9c\xac", "never",
                              "2025-01-01 00:30 UTC", "coarse"}};
  EXPECT_EQ(render_table(rows),
            "┌──────────────────────────────────────┬─────────────┬─────────┬──────────────────────┬────────┐\n"
            "│ ID                                   │ Description │ Expires │ Issued               │ Type   │\n"
            "├──────────────────────────────────────┼─────────────┼─────────┼──────────────────────┼────────┤\n"
            "│ 0190a1b2-0000-7000-8000-000000000001 │ CI 日本     │ never   │ 2025-01-01 00:30 UTC │ coarse │\n"
            "└──────────────────────────────────────┴─────────────┴─────────┴──────────────────────┴────────┘");
  // Without rows the columns shrink to their headings, and the rule under the headings is still
  // drawn.
  EXPECT_EQ(render_table({}),
            "┌────┬─────────────┬─────────┬────────┬──────┐\n"
            "│ ID │ Description │ Expires │ Issued │ Type │\n"
            "├────┼─────────────┼─────────┼────────┼──────┤\n"
            "└────┴─────────────┴─────────┴────────┴──────┘");
}

TEST(DeviceTokens, SegmentsAreEncodedOneEach) {
  // A slash, question mark, hash, space or percent sign inside a segment must be escaped, or an
  // organization name could change the path or start a query. Here "a/b?c#d %" stays one segment.
  EXPECT_EQ(append_segments(Url::parse("https://api.example/"), {"orgs", "a/b?c#d %", "device_tokens"}).str(),
            "https://api.example/orgs/a%2Fb%3Fc%23d%20%25/device_tokens");
  // The base keeps its own path, and its trailing slash does not produce an empty segment before
  // "orgs".
  EXPECT_EQ(append_segments(Url::parse("https://api.example/v1/"), {"orgs", "x"}).str(),
            "https://api.example/v1/orgs/x");
}

// Runs one subcommand against the fake service; its standard output and error come back.
struct Service {
  quorveld::testing::TempDir dir;
  quorveld::testing::FakeHttpServer server;
  // This is just a path; the tests create the file. It is initialized from dir, so dir must stay
  // declared above it.
  std::filesystem::path token = dir.path() / "token";
  boost::asio::io_context io;

  struct Outcome {
    std::string out, err, error;
  };
  Outcome run(cli::DeviceSubcommand command) {
    Outcome o;
    auto capture = [](int fd, const std::filesystem::path& to) {
      // Flushes what was buffered earlier while the descriptor still points to its old place;
      // otherwise that text would land in the capture file.
      std::fflush(nullptr);
      int saved = ::dup(fd);
      int file = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(file, fd);
      ::close(file);
      // The caller needs this duplicate to put the original descriptor back after the run.
      return saved;
    };
    int out = capture(1, dir.path() / "out"), err = capture(2, dir.path() / "err");
    try {
      auto endpoints = ServiceEndpoints::from_options(Url::parse(server.url("/")), std::nullopt, std::nullopt,
                                                      Url::parse("https://install.example/"));
      // Before `::` only namespaces and types are looked up, so token::run names the namespace,
      // while the last argument is the member path.
      quorveld::testing::run_async(io, token::run(cli::TokenSubcommand{std::move(command)}, endpoints,
                                                  http::make_http_client(io.get_executor()), token));
    } catch (const Report& e) {
      o.error = e.one_line();
    }
    // Output still held in stdio buffers must reach the capture files before the descriptors are
    // switched back, or it would be missing from the Outcome.
    std::fflush(nullptr);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    auto slurp = [](const std::filesystem::path& p) {
      std::ifstream in(p);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    o.out = slurp(dir.path() / "out");
    o.err = slurp(dir.path() / "err");
    return o;
  }
};

std::string token_json(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    // The ids are written in upper case so that the tests can see them printed in lower case. The
    // counter is padded to 12 decimal digits, so entry 10 ends in 000000000010.
    out += fmt::format(R"({{"uuid_v7":"0190A1B2-0000-7000-8000-{:012}","description":"t{}","expires_at":null,)"
                       R"("issued_at":"2025-01-01T01:30:59+01:00","token_type":"coarse","extra":1}})",
                       i, i);
  }
  return out + "]";
}

TEST(DeviceTokens, ListShowsTheLimitAndTheNote) {
  Service s;
  // The blanks and the newline around the token must be gone from the Authorization header checked
  // at the end.
  std::ofstream(s.token) << "  the-token\n";
  int count = 11;
  // The handler holds count by reference, so assigning to it later changes the next answer without
  // a new route.
  s.server.on("GET", "/orgs/acme/device_tokens", [&](const FakeRequest&) { return respond(200, token_json(count)); });

  auto o = s.run({cli::ListDeviceTokens{"acme", 10}});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 14);  // 3 rules, the header and 10 rows
  // Entries are numbered from 0, so a limit of 10 shows 0 to 9 and leaves out the one ending in
  // 10.
  EXPECT_NE(o.out.find("0190a1b2-0000-7000-8000-000000000009"), std::string::npos);
  EXPECT_EQ(o.out.find("0190a1b2-0000-7000-8000-000000000010"), std::string::npos);
  EXPECT_NE(o.out.find("│ never   │ 2025-01-01 00:30 UTC │ coarse │"), std::string::npos);
  EXPECT_EQ(o.err, "\nShowing 10 of 11 tokens (1 not shown). Use --limit <N> or -n <N> to see more.\n");

  // The noun follows the total, not the number shown: 0 of 1 still says "token". A limit of 0 is
  // accepted and hides everything.
  count = 1;
  o = s.run({cli::ListDeviceTokens{"acme", 0}});
  EXPECT_EQ(o.err, "\nShowing 0 of 1 token (1 not shown). Use --limit <N> or -n <N> to see more.\n");
  // With 10 tokens and a limit of 10 nothing is hidden, so no note is written.
  count = 10;
  EXPECT_EQ(s.run({cli::ListDeviceTokens{"acme", 10}}).err, "");

  auto requests = s.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer the-token");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "quorveld/3.22.5");
}

TEST(DeviceTokens, CreateRevokeAndFailures) {
  Service s;
  std::ofstream(s.token) << "tok";
  s.server.on("POST", "/orgs/acme/device_token", [](const FakeRequest& r) {
    EXPECT_EQ(r.body, R"({"description":"for CI"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    return respond(200, R"({"token":"new-secret","actor_id":"a1"})");
  });
  // Braces and upper case are accepted on input, while the route below and the printed message use
  // the plain lower-case form.
  auto id = Uuid::parse("{0190A1B2-0000-7000-8000-00000000000A}");
  s.server.on("POST", "/orgs/acme/device_token/0190a1b2-0000-7000-8000-00000000000a/revoke",
              [](const FakeRequest&) { return respond(204); });
  s.server.on("GET", "/orgs/denied/device_tokens", [](const FakeRequest&) { return respond(403, "not an admin"); });
  s.server.on("GET", "/orgs/weird/device_tokens", [](const FakeRequest&) {
    return respond(200, R"([{"uuid_v7":"0190a1b2-0000-7000-8000-000000000001","description":"d","token_type":"medium"}])");
  });

  auto created = s.run({cli::CreateDeviceToken{"acme", "for CI"}});
  EXPECT_EQ(created.out, "new-secret\n");
  auto revoked = s.run({cli::RevokeDeviceToken{"acme", id}});
  EXPECT_EQ(revoked.out, "Token for acme with ID 0190a1b2-0000-7000-8000-00000000000a successfully revoked\n");

  auto denied = s.run({cli::ListDeviceTokens{"denied", 10}});
  EXPECT_EQ(denied.out, "");
  // Comparing rfind(..., 0) with 0 tests for a prefix; the port that follows differs from run to
  // run.
  EXPECT_EQ(denied.error.rfind("not an admin: HTTP status client error 403 Forbidden for http://127.0.0.1:", 0), 0u)
      << denied.error;
  auto weird = s.run({cli::ListDeviceTokens{"weird", 10}});
  EXPECT_EQ(weird.out, "");
  EXPECT_NE(weird.error.find("unknown variant `medium`"), std::string::npos) << weird.error;

  std::filesystem::remove(s.token);
  EXPECT_EQ(s.run({cli::ListDeviceTokens{"acme", 10}}).error, "a Zephlar token was expected but none was found");
  // A control character makes the token unusable in a header. The error must say so without
  // quoting the token.
  std::ofstream(s.token) << "bad\x01token";
  std::string bad = s.run({cli::ListDeviceTokens{"acme", 10}}).error;
  EXPECT_EQ(bad.find("bad"), std::string::npos) << "the token appeared in the error";
  // Create, revoke, denied and weird make four requests; the runs with a missing or malformed
  // token fail before sending one.
  EXPECT_EQ(s.server.request_count(), 4u);
}

}  // namespace
}  // namespace quorveld::command::auth::token
