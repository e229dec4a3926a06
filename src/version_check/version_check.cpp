/*
 * Fetches the newest version text over HTTP, keeps the last good one in memory and words the
 * upgrade advice for the host. execute calls update at each tick; update calls fetch_now, which
 * first takes one of a limited number of turns, and stores the result under mutex_, where
 * get_version reads it. A failed fetch leaves the stored version as it was.
 */
#include "version_check/version_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <re2/re2.h>

#include "base/report.hpp"
#include "json/read.hpp"
#include "runtime/interval.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::version_check");

namespace quorveld::version_check {

namespace {

Url extend(const Url& install) {
  // Only a hierarchical address (an authority and a path from the root) can take segments.
  if (!install.has_authority() || (!install.path().empty() && !install.path().starts_with('/')))
    throw report("Hard-coded UVQ url is invalid for extension.");
  Url url = install;
  std::string path(install.path());
  // A bare root counts as no path, which avoids a double slash: "/" gives
  // "/quorveld/stable/x86_64-linux" and "/a" gives "/a/quorveld/stable/x86_64-linux".
  if (path.empty() || path == "/") path.clear();
  url.set_path(path + "/quorveld/stable/x86_64-linux");
  return url;
}

struct Version {
  std::string version;
};

void read_json(const json::Reader& r, Version& v) { json::read_struct(r, "Version", json::field("version", v.version)); }

}  // namespace

// The fetches running, at most `most`.
struct VersionCheck::Turns {
  // Raised to at least 1, since with 0 no fetch could ever start.
  explicit Turns(std::size_t most) : most(std::max<std::size_t>(most, 1)) {}

  // Whether this fetch may run before `deadline`; if so, it is counted. (Only the wait is
  // given the time-out, so that a fetch is counted exactly when this says so.)
  boost::asio::awaitable<bool> take(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // The mark comes before the look at the count, so that a turn given back between that look
      // and the wait still ends the wait.
      auto mark = ended.mark();
      {
        // The lock ends with this block, before the co_await: a mutex must not stay held while the
        // coroutine is suspended.
        std::lock_guard lock(mutex);
        if (running < most) {
          ++running;
          co_return true;
        }
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      // Tested after the count, so a free turn is taken even when the deadline has just passed.
      if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
      (void)co_await runtime::with_timeout(ended.wait(mark), left);
    }
  }
  void give_back() {
    {
      std::lock_guard lock(mutex);
      --running;
    }
    // Wakes all waiters; they compete for the free turn in no set order, and the losers wait
    // again.
    ended.notify_all();
  }

  const std::size_t most;
  std::mutex mutex;
  std::size_t running = 0;
  runtime::Notify ended;
};

VersionCheck::VersionCheck(const Url& install, std::shared_ptr<http::HttpClient> http, std::size_t max_fetches)
    : url_(extend(install)), http_(std::move(http)), turns_(std::make_shared<Turns>(max_fetches)) {}

boost::asio::awaitable<boost::system::result<std::string, FetchError>> VersionCheck::fetch_now() const {
  auto span = QV_INFO_SPAN("fetch_now");
  const auto deadline = std::chrono::steady_clock::now() + fetch_timeout;
  if (!co_await turns_->take(deadline))
    co_return FetchError{fmt::format("timed out after {} s waiting for one of the {} fetches running to end",
                                     fetch_timeout.count(), turns_->most)};
  // Gives the turn back however the coroutine ends, by return or exception. It is made only after
  // take succeeded, as a fetch that timed out was not counted. Its own shared pointer keeps the
  // Turns alive until then.
  struct Turn {
    std::shared_ptr<Turns> turns;
    ~Turn() { turns->give_back(); }
  } turn{turns_};
  http::Request request;
  request.url = url_.str();
  request.headers.set("Accept", "application/json");
  // The request gets what the wait left over: after 2 s of waiting, about 3000 ms of the 5 s. The
  // floor of 1 ms covers a remainder that rounds down to zero or is already negative.
  request.timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(1));
  request.max_redirects = 10;
  auto answer = co_await http_->send(std::move(request));
  if (!answer) co_return FetchError{answer.error().message};
  // Other statuses go on to the reader, which then judges the body.
  if (answer->status >= 400 && answer->status <= 599)
    co_return FetchError{fmt::format("HTTP status client error or server error ({}) for url ({})", answer->status, url_.str())};
  try {
    co_return boost::system::result<std::string, FetchError>(boost::system::in_place_value,
                                                            json::from_str<Version>(answer->body).version);
  } catch (const json::Error& e) {
    co_return FetchError{fmt::format("error decoding response body: {}", e.message())};
  }
}

boost::asio::awaitable<void> VersionCheck::update() {
  auto span = QV_INFO_SPAN("update");
  auto fetched = co_await fetch_now();
  if (!fetched) {
    QV_WARN("Version check failed", field("e", fetched.error().text));
    co_return;
  }
  std::optional<std::string> previous;
  {
    // Held for the exchange alone, not during the fetch or the logging, so readers are hardly
    // delayed.
    std::unique_lock lock(mutex_);
    previous = std::exchange(version_, *fetched);
  }
  // The first version is only traced, an equal one logs nothing, and a different one is announced.
  // The texts are compared for equality, not for which is newer.
  if (!previous)
    QV_TRACE("Initial version check completed", field("new_version", *fetched));
  else if (*previous != *fetched)
    QV_INFO("A new version is available", field("new_version", *fetched));
}

std::optional<std::string> VersionCheck::get_version() const {
  std::shared_lock lock(mutex_);
  return version_;
}

// When the fetch fails this still returns the version kept from before; it is empty only if no
// fetch has succeeded yet.
boost::asio::awaitable<std::optional<std::string>> VersionCheck::get_fresh_version() {
  auto span = QV_INFO_SPAN("get_fresh_version");
  co_await update();
  co_return get_version();
}

boost::asio::awaitable<void> VersionCheck::execute(runtime::CancelToken token) {
  auto span = QV_INFO_SPAN("execute");
  runtime::Interval interval(refresh_period);
  while (true) {
    // The token is examined first; an update in progress runs to its end.
    auto tick = co_await runtime::with_cancel(interval.tick(), token);
    // An empty tick means that the token tripped during the wait.
    if (!tick) co_return;
    QV_TRACE("Refreshing the version check");
    co_await update();
  }
}

bool maybe_running_on_nixos(const std::filesystem::path& nixos_marker, std::optional<std::string> executable) {
  struct stat st;
  // The marker alone settles it; the executable is not looked at then.
  if (::stat(nixos_marker.c_str(), &st) == 0) return true;
  if (!executable) return false;
  // Components, with repeated separators and "." dropped.
  std::vector<std::string> parts;
  std::filesystem::path path(*executable);
  for (const auto& part : path) {
    std::string text = part.native();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  // "/nix/store/<name>/bin/x" splits into "/", "nix", "store", "<name>" and so on, the root being
  // a component of its own, so the store entry is parts[3].
  if (parts.size() < 4 || parts[0] != "/" || parts[1] != "nix" || parts[2] != "store") return false;
  // PartialMatch accepts a match anywhere, so the ^ ties the 32 characters and the dash to the
  // start of the name. Compiled once, at first use.
  static const RE2 store_name("^[a-z0-9]{32}-");
  if (!store_name.ok()) throw report("Store path rough match regex does not compile");
  return RE2::PartialMatch(parts[3], store_name);
}

bool maybe_running_on_nixos() {
  std::optional<std::string> executable;
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the marker file alone decides.
  if (!ec) executable = path.native();
  return maybe_running_on_nixos("/etc/NIXOS", executable);
}

std::string upgrade_instruction(bool nixos) {
  if (nixos)
    return fmt::format(
        "Please update Quorvel Nix by updating the `quorvel` flake input and rebuilding your system.\n\n"
        "For more information, see: {}",
        upgrade_docs_url);
  return fmt::format("Please update Quorvel Nix:\n\n    sudo quorveld upgrade\n\nFor more information, see: {}",
                     upgrade_docs_url);
}

std::string get_upgrade_instruction() { return upgrade_instruction(maybe_running_on_nixos()); }

}  // namespace quorveld::version_check
