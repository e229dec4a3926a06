// Writes the daemon's authentication files through their real writers, for
// tests/e2e/auth_files_crash_test.sh, which kills it mid-write and fills or freezes the file
// system under it:
//
//   auth_files_driver KIND DIR text a|b   prints the file KIND holds after writing a or b
//   auth_files_driver KIND DIR write a|b  writes it once; on failure prints the error, exits 1
//   auth_files_driver KIND DIR loop MS [N] writes a, b, a, ..., printing a line after each
//                                          write, and MS ms after its Nth write (default 1)
//                                          is complete kills itself with SIGKILL
//   auth_files_driver binding DIR remove  unbinds; on failure prints the error, exits 1
//
// KIND is token (DIR/token), binding (DIR/binding) or state (DIR/auth_state.json). The
// daemon binds only an unbound installation, so a binding is written once and the loop
// unbinds before each bind.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "auth/mechanism.hpp"
#include "auth/state.hpp"
#include "service_token/token_file.hpp"
#include "base/report.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "http_client/http_client.hpp"
#include "runtime/runtime.hpp"
#include "zephlar_client/checks.hpp"

namespace {

using namespace quorveld;

// Large enough that a torn write could not pass for either version.
std::string token_text(char side) { return std::string("token-") + side + "-" + std::string(3000, side); }
std::string binding_text(char side) { return std::string("organization-") + side; }

auth::AuthState state_of(char side) {
  return auth::AuthState{auth::AuthState::Buildkite{Url::parse(fmt::format("https://agent-{}.example/v3", side)),
                                                    SecretString(std::string(2000, side)),
                                                    fmt::format("job-{}", std::string(500, side))}};
}

std::string text_of(std::string_view kind, char side) {
  if (kind == "token") return token_text(side);
  if (kind == "binding") return binding_text(side);
  return state_of(side).to_json();
}

struct Writer {
  std::string kind;
  std::filesystem::path dir;
  std::shared_ptr<daemon_state::QuorveldStateInner> state;

  boost::asio::awaitable<std::shared_ptr<daemon_state::QuorveldStateInner>> daemon_state() {
    if (!state) {
      config::DaemonConfig config(config::DaemonInnerConfig{}, Secret<config::NetrcDocument>{},
                                  ServiceEndpoints::from_options(std::nullopt, std::nullopt, std::nullopt,
                                                                 Url::parse("https://install.invalid")),
                                  &service_token::OVERRIDE_CACHES);
      daemon_state::StatePaths paths{dir};
      state = co_await daemon_state::QuorveldStateInner::create(std::move(config), nullptr, paths);
    }
    co_return state;
  }

  boost::asio::awaitable<void> write(char side) {
    if (kind == "token") {
      service_token::write_token_file(dir / "token", SecretString(token_text(side)));
    } else if (kind == "state") {
      co_await state_of(side).write_to_state_file(dir / "auth_state.json");
    } else {
      auto daemon = co_await daemon_state();
      // No token is stored in DIR: nothing is checked.
      auto checks = std::make_shared<zephlar_client::TokenChecks>(
          http::make_http_client(co_await boost::asio::this_coro::executor));
      co_await daemon->bind(CustomerName::make(binding_text(side)), std::move(checks));
    }
  }

  boost::asio::awaitable<void> remove() {
    auto daemon = co_await daemon_state();
    co_await daemon->unbind();
  }
};

// The kill comes from a thread of the process itself, at a time counted from a write's end:
// it falls wherever the writer then is, as one from outside would, but the loop runs no
// longer than that time however slowly a loaded machine schedules whoever waits for it.
std::atomic<int> writes_done{0};

void kill_after(int writes, std::chrono::milliseconds delay) {
  std::thread([writes, delay] {
    for (int done = writes_done.load(); done < writes; done = writes_done.load()) writes_done.wait(done);
    std::this_thread::sleep_for(delay);
    ::kill(::getpid(), SIGKILL);
  }).detach();
}

boost::asio::awaitable<int> run(std::string kind, std::filesystem::path dir, std::string verb, char side) {
  Writer writer{kind, dir, nullptr};
  if (verb == "write" || verb == "remove") {
    try {
      auto once = verb == "write" ? writer.write(side) : writer.remove();
      co_await std::move(once);
    } catch (const Report& e) {
      std::fprintf(stderr, "%s\n", e.one_line().c_str());
      co_return 1;
    }
    co_return 0;
  }
  for (char next = 'a';; next = next == 'a' ? 'b' : 'a') {
    if (kind == "binding") co_await writer.remove();
    co_await writer.write(next);
    std::printf("%c\n", next);
    std::fflush(stdout);
    writes_done.fetch_add(1);
    writes_done.notify_all();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 3 ? argv[3] : "";
  if (argc < 4 || (verb == "loop" && argc < 5)) {
    std::fprintf(stderr, "usage: auth_files_driver token|binding|state DIR text|write|remove [a|b]\n"
                         "       auth_files_driver token|binding|state DIR loop MS [N]\n");
    return 2;
  }
  std::string kind = argv[1];
  char side = argc > 4 ? argv[4][0] : 'a';
  if (verb == "text") {
    std::string text = text_of(kind, side);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (verb == "loop") kill_after(argc > 5 ? std::atoi(argv[5]) : 1, std::chrono::milliseconds(std::atoi(argv[4])));
  quorveld::runtime::Runtime runtime(quorveld::runtime::RuntimeOptions{.worker_threads = 1});
  return runtime.block_on(run(kind, argv[2], verb, side));
}
