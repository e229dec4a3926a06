// The state every part of a running daemon shares: its configuration, the handle that
// replaces the log filter, and the organisation binding, which lives only in
// /nix/var/quorvel/binding and is read again whenever that file has changed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "service_token/token_file.hpp"
#include "model/customer_name.hpp"

namespace quorveld::config {
class DaemonConfig;
}
namespace quorveld::tracing {
struct ParseError;
}
namespace quorveld::zephlar_client {
struct ZephlarTokenStatus;
class TokenChecks;
}

namespace quorveld::daemon_state {

class TracingState;

// Where the state lives; the defaults are in /nix/var/quorvel.
struct StatePaths {
  std::filesystem::path state_directory = std::filesystem::path(service_token::kStateDirectory);
  std::filesystem::path binding() const { return state_directory / "binding"; }
  std::filesystem::path token() const { return state_directory / "token"; }
};

class QuorveldStateInner : public std::enable_shared_from_this<QuorveldStateInner> {
 public:
  // Creates the state directory (and its parents); fails with "failed to ensure state
  // directory" when it cannot.
  static boost::asio::awaitable<std::shared_ptr<QuorveldStateInner>> create(
      config::DaemonConfig config, std::shared_ptr<TracingState> tracing_state, StatePaths paths);
  static boost::asio::awaitable<std::shared_ptr<QuorveldStateInner>> create(
      config::DaemonConfig config, std::shared_ptr<TracingState> tracing_state);

  ~QuorveldStateInner();
  QuorveldStateInner(const QuorveldStateInner&) = delete;
  QuorveldStateInner& operator=(const QuorveldStateInner&) = delete;

  const config::DaemonConfig& config() const noexcept { return *config_; }
  const std::shared_ptr<TracingState>& tracing_state() const noexcept { return tracing_state_; }
  const StatePaths& paths() const noexcept { return paths_; }

  // Hands the directives to the tracing state; nothing, or the first that did not parse.
  boost::asio::awaitable<std::optional<tracing::ParseError>> replace_log_directives(
      std::vector<std::string> directives) const;

  // The bound organisation, or none. An unreadable or blank file is not bound; a name that
  // is not ASCII throws "customer name contains non-ascii characters". The file is read
  // again only when it has changed.
  boost::asio::awaitable<std::optional<CustomerName>> bound_customer() const;

  // The stored token, as service_token::current_zephlar_token reads it from paths().token(),
  // read again only when the file has changed; so it is answered without the blocking pool.
  std::optional<SecretString> stored_token() const;

  // Binds the installation to `proposed_customer` (canonical) if the stored token, when
  // there is one, belongs to that organisation or one of its members, as `checks` (required) finds
  // (sharing a check in flight of the same token). The check runs outside the lock that
  // serialises binds, unbinds and a log-in's store of its token: under it the binding and
  // the token are read again, and the name is judged on, and written for, the token checked
  // only if it is still the one stored; else the stored one is checked. A bind checking a
  // token that a log-in replaces (token_changed()) moves to the new one at once. All of it
  // within the time of one check: past it, the bind waits for neither checks nor the lock.
  // Throws a Report on refusal or failure.
  boost::asio::awaitable<void> bind(CustomerName proposed_customer,
                                    std::shared_ptr<zephlar_client::TokenChecks> checks) const;
  // Held while a log-in tests its new token against the binding and stores it, so that no
  // bind writes a name in between; binds and unbinds wait for it, all in the order they
  // asked. Hold it over file work only.
  boost::asio::awaitable<std::shared_ptr<void>> hold_binding() const;
  // How many wait for that lock now: binds, unbinds and log-ins.
  std::size_t waiting_to_hold_binding() const;
  // Said by a log-in once it has stored its token: binds checking the token it replaced
  // move on to the one stored now.
  void token_changed() const;
  // Removes the binding; an absent file is success.
  boost::asio::awaitable<void> unbind() const;

  // Whether a newly obtained token fits the binding: its owner is the bound organisation
  // or lists it. Throws a Report when it does not.
  boost::asio::awaitable<void> validate_token_binding(const zephlar_client::ZephlarTokenStatus& token_status) const;

 private:
  struct BindLock;
  struct Memos;
  QuorveldStateInner(std::unique_ptr<const config::DaemonConfig> config, std::shared_ptr<TracingState> tracing_state,
                     StatePaths paths);

  std::unique_ptr<const config::DaemonConfig> config_;
  std::shared_ptr<TracingState> tracing_state_;
  StatePaths paths_;
  std::unique_ptr<BindLock> bind_lock_;
  std::unique_ptr<Memos> memos_;
};

}  // namespace quorveld::daemon_state
