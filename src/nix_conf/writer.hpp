// The writer of the managed nix.conf: gathers the feature flags, the login state and the
// caches into the two blocks, renders them and replaces the file only when its text
// changes, taking over a file (or link) that it did not write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/time.hpp"
#include "config/daemon_config.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "nix_conf/contents.hpp"
#include "runtime/cpus.hpp"

namespace quorveld::nix_conf {

// What the writer needs of the authentication worker's handle: whether its current
// mechanism is the logged-out one. Throws a Report when that cannot be read.
class LoginState {
 public:
  virtual ~LoginState() = default;
  virtual boost::asio::awaitable<bool> is_logged_out() = 0;
};

// The daemon's writer has one; the writer built for `init` has none and judges the login
// state from the stored token instead.
using AuthContextOption = std::shared_ptr<LoginState>;

// Where the writer looks besides its directory; the defaults are the system's.
struct WriterEnvironment {
  std::filesystem::path token_path = "/nix/var/quorvel/token";
  // The time that names a backup (formatted in local time with its offset).
  std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
  std::function<unsigned()> cpu_count = &runtime::available_cpus;
};

class ConfigWriter {
 public:
  ConfigWriter(std::filesystem::path nix_conf_dir, config::DaemonConfig config,
               std::optional<korrin_uvq_client::Recorder> recorder, AuthContextOption auth,
               WriterEnvironment environment = {});

  // A writer without authentication context, as `init` builds it.
  static boost::asio::awaitable<ConfigWriter> new_from_ambient_state(
      std::filesystem::path nix_conf_dir, config::DaemonConfig config,
      std::optional<korrin_uvq_client::Recorder> recorder);

  const std::filesystem::path& nix_conf_dir() const noexcept { return nix_conf_dir_; }
  const config::DaemonConfig& config() const noexcept { return config_; }
  bool has_recorder() const noexcept { return recorder_.has_value(); }
  bool has_auth() const noexcept { return auth_ != nullptr; }
  WriterEnvironment& environment() noexcept { return environment_; }

  // The cap on evaluation cores from the "parallel-eval-max-cores" flag; 0 without one.
  boost::asio::awaitable<std::uint8_t> parallel_eval_cores() const;
  // The "provenance" flag's `enabled`; false without one.
  boost::asio::awaitable<bool> provenance() const;
  // True when the machine counts as not logged in.
  boost::asio::awaitable<bool> include_zpc() const;

  // Both blocks, computed afresh (the user-overridable one first).
  boost::asio::awaitable<NixConfContents> contents() const;
  boost::asio::awaitable<std::string> as_string() const;

  // Brings nix.conf up to date; true when the file was written, false when it already
  // held exactly the rendered text. Throws a Report on failure, leaving the previous
  // nix.conf in place.
  boost::asio::awaitable<bool> write_once() const;

 private:
  std::filesystem::path nix_conf_dir_;
  config::DaemonConfig config_;
  std::optional<korrin_uvq_client::Recorder> recorder_;
  AuthContextOption auth_;
  WriterEnvironment environment_;
};

// Whether a symlink's contents name /etc/static/nix/nix.conf, compared component by
// component (repeated slashes, a trailing slash and "." do not count; nothing resolved).
bool is_static_nix_conf_link(const std::filesystem::path& link_contents);

}  // namespace quorveld::nix_conf
