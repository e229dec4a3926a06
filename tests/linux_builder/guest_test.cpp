/*
 * Checks how the guest kernel and initrd are fetched: the outputs route is asked for two store
 * paths, then both are copied with `nix copy` under a lock file. A Guest holds the fake service,
 * the fake Nix and the files on disk; its fetch runs the coroutine to the end and turns a thrown
 * Report into its message. Tests change the token, the answer or the files before a fetch, then
 * look at the message, the recorded nix calls and the state directory. The last tests cover a
 * single copy and the JSON and debug forms.
 */
#include "linux_builder/guest.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/report.hpp"
#include "linux_builder/copy.hpp"
#include "support/async.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_tls.hpp"
#include "support/fake_nix.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/untimed_http_client.hpp"

namespace quorveld::linux_builder {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeNix;
using testing::respond;

constexpr std::string_view kKernel = "/nix/store/7ypc6vm0hzh2i3m0sq8z4gr2bm3jdmq5-kernel";
constexpr std::string_view kInitrd = "/nix/store/0ypc6vm0hzh2i3m0sq8z4gr2bm3jdmq5-initrd";

FakeHttpServer::Options tls() {
  FakeHttpServer::Options options;
  options.tls = testing::fake_tls();
  return options;
}

// The doubled braces are fmt's escape for single ones. The arguments go in unescaped, so they must
// not contain quotes. "meta" is an extra key that the reader has to skip.
std::string outputs(std::string_view system, std::string_view kernel = kKernel) {
  return fmt::format(R"({{"packages": {{"{}": {{"kernel": "{}", "initrd": "{}"}}}}, "meta": 1}})", system, kernel,
                     kInitrd);
}

// Zephlar's outputs route over HTTPS (reached without the request's time-out, which is
// noted in asked_timeouts), a token file, the builder's state directory and a stand-in Nix
// whose `nix copy` makes the out-link or fails with bytes that are not UTF-8 on demand (the
// real `nix copy` runs in e2e.current_nix.guest_copy_test).
struct Guest {
  testing::TempDir tmp;
  FakeHttpServer api{tls()};
  FakeNix nix{tmp / "nix"};
  std::string api_path = "/api";
  std::vector<std::optional<std::chrono::milliseconds>> asked_timeouts;

  Guest() {
    testing::write_file(tmp / "token", "  secret-token\n");
    // The loop shifts through the arguments until $1 is --out-link, when $2 is the path of the
    // link to make. Octal 377 is the byte 0xFF, which cannot occur in UTF-8.
    nix.behave(R"(
if [ -f "$here/copy-fails" ]; then printf 'out\n'; printf 'bad \377 bytes' >&2; exit 1; fi
while [ $# -gt 0 ]; do [ "$1" = --out-link ] && ln -s /nix/store/copied "$2"; shift; done
)");
    api.on_default([](const testing::FakeRequest&) { return respond(200, outputs("x86_64-linux")); });
  }

  // The state directory is not created here, so its absence after a refused fetch shows that the
  // fetch stopped before taking the lock.
  GuestOptions options() const {
    GuestOptions o;
    o.state_dir = tmp / "darwin-builder";
    o.token_path = tmp / "token";
    o.copy.nix_bin = nix.location() / "bin";
    o.copy.netrc = tmp / "netrc";
    return o;
  }

  ServiceEndpoints endpoints() const {
    return ServiceEndpoints::from_options(Url::parse(api.url(api_path)), std::nullopt,
                                          Url::parse("https://cache.example"), Url::parse("https://install.example/"));
  }

  // The packages, or the error's message.
  std::variant<BuilderPackages, std::string> fetch() {
    // The lambda captures nothing and gets the Guest as a parameter: parameters are kept in the
    // coroutine's frame, while captures would stay in the lambda object.
    auto task = [](Guest* g) -> boost::asio::awaitable<std::variant<BuilderPackages, std::string>> {
      auto executor = co_await boost::asio::this_coro::executor;
      http::ClientOptions client;
      client.extra_ca_pem = g->api.ca_pem();
      GuestOptions options = g->options();
      auto untimed = std::make_shared<testing::UntimedHttpClient>(http::make_http_client(executor, client));
      options.http = untimed;
      ServiceEndpoints endpoints = g->endpoints();
      std::variant<BuilderPackages, std::string> result;
      try {
        result = co_await fetch_guest_ref(endpoints, "Quorvelhaus", "tovren-image", "0", std::move(options));
      } catch (const Report& e) {
        result = e.message();
      }
      g->asked_timeouts = untimed->asked();
      co_return result;
    };
    return testing::run_async(task(this));
  }
  // A fetch that unexpectedly succeeds is noted as a test failure and gives "", so the caller's
  // comparison still runs instead of std::get throwing.
  std::string error() {
    auto result = fetch();
    EXPECT_TRUE(std::holds_alternative<std::string>(result));
    return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "";
  }
};

TEST(GuestImage, CopiesWhatIsMissingAndAnswersTheFilesInsideTheStorePaths) {
  Guest g;
  auto result = g.fetch();
  ASSERT_TRUE(std::holds_alternative<BuilderPackages>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<BuilderPackages>(result),
            (BuilderPackages{std::string(kInitrd) + "/initrd", std::string(kKernel) + "/Image"}));

  auto requests = g.api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/f/Quorvelhaus/tovren-image/0/outputs");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(requests[0].header("User-Agent"), "quorveld/3.22.5");
  EXPECT_EQ(g.asked_timeouts, (std::vector<std::optional<std::chrono::milliseconds>>{std::chrono::seconds(10)}));

  // Both copies ran, side by side, in either order.
  auto calls = g.nix.calls();
  // The two lines are equal up to the link's name, so sorting puts initrd before kernel whichever
  // copy started first.
  std::sort(calls.begin(), calls.end());
  fs::path state = g.tmp / "darwin-builder";
  auto copy = [&](std::string_view link, std::string_view thing) {
    return fmt::format("nix [copy] [--option] [narinfo-cache-negative-ttl] [0] [--from] [https://cache.example/] "
                       "[--out-link] [{}] [--netrc-file] [{}] [{}]",
                       (state / link).native(), (g.tmp / "netrc").native(), thing);
  };
  EXPECT_EQ(calls, (std::vector<std::string>{copy("initrd", kInitrd), copy("kernel", kKernel)}));
  EXPECT_FALSE(fs::exists(state / "fetch.lock"));
}

// Ordinary URL resolution: what follows the last slash of the base is replaced. So "/api" loses
// its last part and gives "/f/...", as in the test above, while "/api/" keeps it and gives
// "/api/f/...".
TEST(GuestImage, OutputsPathResolvesAgainstTheApiAddress) {
  for (auto [base, target] : std::vector<std::pair<std::string, std::string>>{
           {"/", "/f/Quorvelhaus/tovren-image/0/outputs"}, {"/api/", "/api/f/Quorvelhaus/tovren-image/0/outputs"}}) {
    Guest g;
    g.api_path = base;
    g.fetch();
    ASSERT_EQ(g.api.requests().size(), 1u);
    EXPECT_EQ(g.api.requests()[0].target, target);
  }
}

TEST(GuestImage, RefusalsOfTheServiceAndOfItsAnswer) {
  auto capture = testing::LogCapture::install({"quorveld=error"});
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // 201 is a success code and is still refused as a bad token. A path of "--option" would be taken
  // by nix as a switch, so it has to be stopped before the copy, like a path outside the store.
  std::vector<Case> cases = {
      {404, "not found", "Authentication token is invalid: not found"},
      {201, "created", "Authentication token is invalid: created"},
      {200, outputs("aarch64-linux"), "Guest Zephlar ref didn't have x86_64-linux in its `packages` outputs"},
      {200, "{\"packages\": 5}", "error decoding response body"},
      {200, outputs("x86_64-linux", "/etc/passwd"), "is not a store path"},
      {200, outputs("x86_64-linux", "--option"), "is not a store path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Guest g;
    g.api.on_default([&](const testing::FakeRequest&) { return respond(c.status, c.body); });
    EXPECT_THAT(g.error(), ::testing::HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(g.tmp / "darwin-builder"));
    EXPECT_TRUE(g.nix.calls().empty());
  }
  // Two log lines, for the 404 and the 201; the other four cases fail after the status was
  // accepted.
  EXPECT_EQ(capture->count("failed to validate user provided zephlar token, refusing to add it"), 2u);
  EXPECT_EQ(capture->count("404 Not Found"), 1u);
  EXPECT_EQ(capture->count("secret-token"), 0u);
}

// One Guest goes through three states of the file: absent, blank and a directory. Absent stops
// before a request is made; blank is trimmed to an empty token that is still sent; a directory
// exists but cannot be read as a file, which gives a different message.
TEST(GuestImage, TokenFile) {
  Guest g;
  fs::remove(g.tmp / "token");
  EXPECT_EQ(g.error(), "User didn't have a Zephlar token");
  EXPECT_EQ(g.api.request_count(), 0u);
  testing::write_file(g.tmp / "token", "  \n");
  g.fetch();
  ASSERT_EQ(g.api.request_count(), 1u);
  EXPECT_EQ(g.api.requests()[0].header("Authorization"), "Bearer");  // "Bearer " as the server reads it
  fs::remove(g.tmp / "token");
  fs::create_directories(g.tmp / "token");
  EXPECT_EQ(g.error(), "failed to retrieve current zephlar token");
}

TEST(GuestImage, TheLockIsNotWaitedFor) {
  Guest g;
  fs::create_directories(g.tmp / "darwin-builder");
  // A flock belongs to the open file description, not to the process, so this descriptor conflicts
  // with the one the fetch opens even though both are in the same process.
  int held = ::open((g.tmp / "darwin-builder/fetch.lock").c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(g.error(), "Another process is currently fetching the Native Linux Builder store paths.");
  EXPECT_TRUE(fs::exists(g.tmp / "darwin-builder/fetch.lock"));
  EXPECT_TRUE(g.nix.calls().empty());
  ::close(held);

  // A regular file where the state directory should be.
  fs::remove_all(g.tmp / "darwin-builder");
  testing::write_file(g.tmp / "darwin-builder", "");
  EXPECT_EQ(g.error(), "creating fetch.lock file");
}

TEST(GuestImage, AFailedCopyIsReportedAndKeepsTheLockFile) {
  Guest g;
  testing::write_file(g.nix.location() / "copy-fails", "");
  std::string error = g.error();
  // Both copies fail and either may be the one reported, so the check leaves the rest of the store
  // path open.
  EXPECT_TRUE(error.starts_with("failed to copy \"/nix/store/")) << error;
  // The 0xFF byte is shown as U+FFFD, bytes EF BF BD. The blank line comes from stdout's own
  // newline followed by the one before "stderr".
  EXPECT_TRUE(error.ends_with("\nstdout: out\n\nstderr: bad \xef\xbf\xbd bytes")) << error;
  EXPECT_EQ(g.nix.calls().size(), 2u);
  // The file left behind does not block the next fetch, because the lock is the flock on it and
  // not its existence.
  EXPECT_TRUE(fs::exists(g.tmp / "darwin-builder/fetch.lock"));
  // The next call takes the lock again.
  fs::remove(g.nix.location() / "copy-fails");
  EXPECT_TRUE(std::holds_alternative<BuilderPackages>(g.fetch()));
}

TEST(GuestImage, CopyShowsAQuotedPathInDebugForm) {
  testing::TempDir tmp;
  FakeNix nix{tmp / "nix"};
  nix.behave("exit 1\n");
  ServiceEndpoints endpoints = ServiceEndpoints::from_options(std::nullopt, std::nullopt, std::nullopt,
                                                              Url::parse("https://install.example/"));
  try {
    testing::run_async(fetch_from_zephlar_cache(endpoints, tmp / "link", "/nix/store/a \"b\"",
                                                CopyOptions{nix.location() / "bin", tmp / "netrc"}));
    FAIL();
  } catch (const Report& e) {
    // The message escapes the quotes, while nix receives the path unchanged.
    EXPECT_EQ(e.message(), "failed to copy \"/nix/store/a \\\"b\\\"\" from Zephlar Cache:\nstdout: \nstderr: ");
  }
  ASSERT_EQ(nix.calls().size(), 1u);
  EXPECT_TRUE(nix.calls()[0].ends_with("[/nix/store/a \"b\"]"));
}

TEST(GuestImage, DefaultPathsAndJsonForms) {
  EXPECT_EQ(default_kernel_path(), "/nix/var/quorvel/darwin-builder/kernel/Image");
  EXPECT_EQ(default_initrd_path(), "/nix/var/quorvel/darwin-builder/initrd/initrd");
  BuilderPackages p{"/nix/store/i/initrd", "/nix/store/k/Image"};
  EXPECT_EQ(to_json(p), R"({"initrd":"/nix/store/i/initrd","kernel":"/nix/store/k/Image"})");
  EXPECT_EQ(debug(p), R"(BuilderPackages { initrd: "/nix/store/i/initrd", kernel: "/nix/store/k/Image" })");
  // The array form is read by position, initrd first.
  EXPECT_EQ(json::from_str<BuilderPackages>(R"(["/a", "/b"])"), (BuilderPackages{"/a", "/b"}));
  // The key "x" occurs twice and the later entry wins, hence "/3" below.
  Outputs o = json::from_str<Outputs>(
      R"({"packages": {"x": {"initrd": "/1", "kernel": "/2"}, "x": {"initrd": "/3", "kernel": "/4"}}})");
  EXPECT_EQ(o.packages["x"].initrd, "/3");
  EXPECT_THROW(json::from_str<Outputs>("{}"), json::Error);
  EXPECT_THROW(json::from_str<BuilderPackages>(R"({"initrd": "/1"})"), json::Error);
}

}  // namespace
}  // namespace quorveld::linux_builder
