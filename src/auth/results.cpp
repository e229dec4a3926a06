/*
 * Gives refresh errors and login intents their texts for logs, telemetry and debug output. Each
 * function switches over the enumerators without a default, and the return after the switch gives
 * an empty text for a value outside them.
 */
#include "auth/results.hpp"

#include "base/debug_quote.hpp"
#include "base/report.hpp"

namespace quorveld::auth {

std::string AuthMechanismError::display() const {
  switch (kind_) {
    case Kind::Transient:
      return "Transient authentication mechanism error";
    case Kind::Permanent:
      return "Permanent authentication mechanism error";
    case Kind::PermanentWithMessage:
      // Passed on word for word, so the text given to permanent_with_message must already read
      // well on its own.
      return message_;
  }
  return {};
}

std::string AuthMechanismError::debug() const {
  switch (kind_) {
    case Kind::Transient:
      return "Transient";
    case Kind::Permanent:
      return "Permanent";
    case Kind::PermanentWithMessage:
      return fmt::format("PermanentWithMessage({})", debug_quoted(message_));
  }
  return {};
}

// The views returned here and by debug_name point at string literals, so callers may keep them.
std::string_view json_name(AuthIntent intent) noexcept {
  switch (intent) {
    case AuthIntent::Optimistic:
      return "optimistic";
    case AuthIntent::UserDriven:
      return "user_driven";
    case AuthIntent::StateFile:
      return "state_file";
  }
  return "";
}

std::string_view debug_name(AuthIntent intent) noexcept {
  switch (intent) {
    case AuthIntent::Optimistic:
      return "Optimistic";
    case AuthIntent::UserDriven:
      return "UserDriven";
    case AuthIntent::StateFile:
      return "StateFile";
  }
  return "";
}

}  // namespace quorveld::auth
