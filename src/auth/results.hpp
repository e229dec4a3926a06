// What one token refresh gives: the new token with its owner and when to refresh next, or
// why it failed (worth retrying or not); and why a mechanism was created.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "base/error_value.hpp"
#include "base/format.hpp"
#include "base/secret.hpp"
#include "zephlar_client/token.hpp"

namespace quorveld::auth {

struct AuthRefreshResult {
  SecretString token;
  zephlar_client::ZephlarTokenStatus token_status;
  // None: the mechanism names no interval of its own.
  std::optional<std::chrono::seconds> next_refresh_interval;
};

class AuthMechanismError : public ErrorValue<AuthMechanismError> {
 public:
  enum class Kind { Transient, Permanent, PermanentWithMessage };

  AuthMechanismError() = default;  // Transient

  static AuthMechanismError transient() { return AuthMechanismError(Kind::Transient, {}); }
  static AuthMechanismError permanent() { return AuthMechanismError(Kind::Permanent, {}); }
  static AuthMechanismError permanent_with_message(std::string message) {
    return AuthMechanismError(Kind::PermanentWithMessage, std::move(message));
  }

  Kind kind() const noexcept { return kind_; }
  bool is_transient() const noexcept { return kind_ == Kind::Transient; }
  // The text of PermanentWithMessage; empty for the others.
  const std::string& message() const noexcept { return message_; }

  // "Transient authentication mechanism error", "Permanent authentication mechanism error"
  // or the message itself.
  std::string display() const;
  // Transient, Permanent or PermanentWithMessage("...").
  std::string debug() const;

  friend bool operator==(const AuthMechanismError&, const AuthMechanismError&) = default;

 private:
  AuthMechanismError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_ = Kind::Transient;
  std::string message_;
};

using RefreshOutcome = boost::system::result<AuthRefreshResult, AuthMechanismError>;

enum class AuthIntent { Optimistic, UserDriven, StateFile };

// "optimistic", "user_driven", "state_file": the telemetry property "auth_intent".
std::string_view json_name(AuthIntent intent) noexcept;
// Optimistic, UserDriven, StateFile.
std::string_view debug_name(AuthIntent intent) noexcept;

}  // namespace quorveld::auth
