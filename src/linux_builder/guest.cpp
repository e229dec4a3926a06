/*
 * Resolves a flake reference to a kernel and an initrd and makes sure that both are in the local
 * store. The path runs from the stored token through one API request and the decoding of its
 * answer to up to two copies, which are awaited together. Work on the state directory is guarded
 * by a file lock, taken only after the answer has been checked, so a failed request leaves the
 * disk untouched. Failures are thrown, some with context added on the way.
 */
#include "linux_builder/guest.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "service_token/token_file.hpp"
#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "cli/program.hpp"
#include "json/write.hpp"
#include "profile/store_path.hpp"
#include "runtime/select.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::command::builder");

namespace quorveld::linux_builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;

void read_json(const json::Reader& r, BuilderPackages& out) {
  json::read_struct(r, "BuilderPackages", json::field("initrd", out.initrd), json::field("kernel", out.kernel));
}

std::string to_json(const BuilderPackages& packages) {
  // The keys are written by hand in a fixed order; append_escaped supplies the quotes around each
  // value, as none are written here.
  std::string out = "{\"initrd\":";
  json::append_escaped(out, packages.initrd);
  out += ",\"kernel\":";
  json::append_escaped(out, packages.kernel);
  return out + "}";
}

std::string debug(const BuilderPackages& packages) {
  return fmt::format("BuilderPackages {{ initrd: {}, kernel: {} }}", debug_quoted(packages.initrd),
                     debug_quoted(packages.kernel));
}

void read_json(const json::Reader& r, Outputs& out) {
  json::read_struct(r, "Outputs", json::field("packages", out.packages));
}

std::string default_kernel_path() { return (fs::path("/nix/var/quorvel") / "darwin-builder" / "kernel/Image").native(); }
std::string default_initrd_path() { return (fs::path("/nix/var/quorvel") / "darwin-builder" / "initrd/initrd").native(); }

namespace {

// Closes the lock file, which releases the lock; on success the file is deleted first.
class LockFile {
 public:
  LockFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would close the same descriptor twice, so copying is ruled out, and moving with it.
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // The name is removed while the lock is still held. Setting fd_ to -1 keeps the destructor from
  // closing the number again, which by then may belong to another file.
  void remove_and_release() {
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  fs::path path_;
};

// stat follows symbolic links, so an out-link whose target is gone counts as missing. So does a
// path for which stat fails for another reason, such as a directory that may not be searched.
bool exists_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

boost::asio::awaitable<BuilderPackages> fetch_in_span(const ServiceEndpoints& endpoints, std::string owner,
                                                      std::string repo, std::string version, GuestOptions options) {
  // For owner "a", repo "b" and version "0" this gives "f/a/b/0/outputs", relative to the API
  // address.
  std::string formed = fmt::format("f/{}/{}/{}/outputs", owner, repo, version);
  // The lambda lets url be initialised once, while a failed join is logged with the address and
  // then rethrown unchanged.
  Url url = [&] {
    try {
      return endpoints.zephlar_api_addr.join(formed);
    } catch (const Report& e) {
      QV_ERROR(fmt::format("Failed to join {} onto the zephlar_api_addr", formed), field("e", e.message()),
               field("zephlar_api_addr", endpoints.zephlar_api_addr.str()));
      throw;
    }
  }();

  std::optional<SecretString> token;
  try {
    token = service_token::current_zephlar_token(options.token_path);
  } catch (Report& e) {
    // The exception is caught by non-const reference, so the context is added to the very object
    // that `throw;` sends on.
    e.context("failed to retrieve current zephlar token");
    throw;
  }
  // Having no token is told apart from failing to read one, which has thrown above.
  if (!token) throw report("User didn't have a Zephlar token");

  http::Request request;
  request.url = url.str();
  request.headers.set("Authorization", "Bearer " + token->expose());
  request.headers.set("User-Agent", fmt::format("{}/{}", program_name, program_version));
  request.timeout = std::chrono::seconds(10);
  http::Result result = co_await options.http->send(std::move(request));
  // Only a request that got no response ends here; an HTTP error status goes on to the next check.
  // The two branches differ in what they log, and both then throw the same error.
  if (!result) {
    if (result.error().kind == http::TransportErrorKind::bad_request)
      QV_ERROR(fmt::format("Failed to list outputs for {}/{}/{}", owner, repo, version), field("e", result.error().message));
    else
      QV_ERROR("Failed to execute a request to validate the token", field("e", result.error().message));
    throw result.error().to_report();
  }
  // Nothing but 200 goes on: a 204 ends here just as a 404 does, with the response body carried
  // into the report.
  if (result->status != 200) {
    QV_ERROR("failed to validate user provided zephlar token, refusing to add it",
             field("status", http::status_text(result->status)), field("resp_text", result->body));
    throw report("Authentication token is invalid: {}", result->body);
  }
  Outputs outputs;
  try {
    outputs = json::from_str<Outputs>(result->body);
  } catch (json::Error& e) {
    e.context("error decoding response body");
    throw;
  }
  // The system is fixed and does not depend on the host; entries for other systems are decoded but
  // not used.
  auto entry = outputs.packages.find("x86_64-linux");
  if (entry == outputs.packages.end())
    throw report("Guest Zephlar ref didn't have x86_64-linux in its `packages` outputs");
  // From a server: they must be store paths before they reach a nix command line.
  fs::path kernel = profile::require_store_path(entry->second.kernel, "the guest kernel");
  fs::path initrd = profile::require_store_path(entry->second.initrd, "the guest initrd");

  fs::path state_dir = options.state_dir;
  // The out-link is the directory part, <state_dir>/kernel, and stands for the whole store path.
  // Opening <state_dir>/kernel/Image then goes through the link to the Image file in the store.
  fs::path kernel_link = (state_dir / "kernel/Image").parent_path();
  fs::path initrd_link = (state_dir / "initrd/initrd").parent_path();
  // The lock file lives in this directory, so it has to exist before the open below.
  if (!exists_following(state_dir)) {
    std::error_code ec;
    fs::create_directories(state_dir, ec);
    if (ec) throw sys_error(ec.value(), "creating {}", state_dir.native()).context("creating Native Linux Builder state directory");
  }
  fs::path lock_path = state_dir / "fetch.lock";
  // O_CLOEXEC matters because a flock lasts until every copy of its descriptor is closed: a nix
  // child that inherited this one and outlived the call would keep the lock.
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw sys_error(errno, "opening {}", lock_path.native()).context("creating fetch.lock file");
  // Owns the descriptor from here on, so each throw below closes it and gives up the lock, if
  // taken, but leaves the file in place.
  LockFile lock(fd, lock_path);
  // The lock belongs to this open of the file, so two calls within one process exclude each other
  // just as two processes do.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw report("Another process is currently fetching the Native Linux Builder store paths.");
    throw sys_error(errno, "locking {}", lock_path.native());
  }

  // An awaitable does not start until it is awaited, so pushing one here only queues the copy.
  std::vector<boost::asio::awaitable<void>> copies;
  QV_DEBUG("Maybe fetching initrd", field("initrd", debug_quoted(initrd.native())),
           field("initrd_link", debug_quoted(initrd_link.native())), field("initrd_exists", exists_following(initrd)),
           field("initrd_link_exists", exists_following(initrd_link)));
  // Tested under the lock, so what an earlier fetch finished is seen and not copied again. A store
  // path that is present without its link is still copied, since that is what makes the link.
  if (!exists_following(initrd) || !exists_following(initrd_link))
    copies.push_back(fetch_from_zephlar_cache(endpoints, initrd_link, initrd, options.copy));
  QV_DEBUG("Maybe fetching kernel", field("kernel", debug_quoted(kernel.native())),
           field("kernel_link", debug_quoted(kernel_link.native())), field("kernel_exists", exists_following(kernel)),
           field("kernel_link_exists", exists_following(kernel_link)));
  if (!exists_following(kernel) || !exists_following(kernel_link))
    copies.push_back(fetch_from_zephlar_cache(endpoints, kernel_link, kernel, options.copy));

  // Both copies run to their end; the first failure to finish is the one reported, and the
  // lock file then stays.
  co_await runtime::join_all(std::move(copies));
  // Reached when the copies have succeeded, or when there were none to make.
  lock.remove_and_release();
  // The results name the store paths themselves, not the out-links, so a link that is changed
  // later does not alter them.
  co_return BuilderPackages{(initrd / "initrd").native(), (kernel / "Image").native()};
}

}  // namespace

// endpoints stays a reference across every suspension, so the caller must keep it alive until the
// coroutine ends; the other arguments are moved into the inner coroutine.
boost::asio::awaitable<BuilderPackages> fetch_guest_ref(const ServiceEndpoints& endpoints, std::string owner,
                                                        std::string repo, std::string version, GuestOptions options) {
  auto span = QV_SPAN(tracing::Level::Info, "fetch_guest_ref", field("owner", debug_quoted(owner)),
                      field("repo", debug_quoted(repo)), field("version", debug_quoted(version)));
  co_return co_await tracing::instrumented(
      fetch_in_span(endpoints, std::move(owner), std::move(repo), std::move(version), std::move(options)),
      std::move(span));
}

}  // namespace quorveld::linux_builder
