// Mechanisms without an identity provider: a token handed in by a user or CI job
// (StaticToken), the stored token whose origin was not recorded (Unknown), and no token at
// all (LoggedOut). A refresh checks the same token again with the service.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "auth/handles.hpp"
#include "auth/results.hpp"
#include "service_token/token_file.hpp"
#include "base/error_value.hpp"
#include "base/secret.hpp"

namespace quorveld::auth {

inline constexpr std::size_t kMaxTokenBytes = 4096;

// Why a static or stored token cannot be used. ReadToken only comes from Unknown.
struct TokenError : ErrorValue<TokenError> {
  enum class Kind { ContainsWhitespace, TooLong, Internal, Invalid, ReadToken };
  Kind kind = Kind::Internal;
  std::string text;             // Invalid: the reason
  std::filesystem::path path;   // ReadToken: the token file
  std::string error;            // ReadToken: the read error's detailed form

  static TokenError of(Kind kind) { return TokenError{{}, kind, {}, {}, {}}; }
  static TokenError invalid(std::string text) { return TokenError{{}, Kind::Invalid, std::move(text), {}, {}}; }

  std::string display() const;
  std::string debug() const;
};

namespace static_token {
using TokenError = auth::TokenError;
}
namespace unknown {
using TokenError = auth::TokenError;
}

// The white-space test, then the 4096-byte limit.
std::optional<TokenError> check_token_shape(std::string_view token);

// What the static and the stored token share: a token the service is asked about again at
// each refresh.
class CheckedToken {
 public:
  boost::asio::awaitable<RefreshOutcome> refresh_once() const;
  boost::asio::awaitable<boost::system::result<AuthRefreshResult, TokenError>> get_new_token() const;

  const SecretString& token() const noexcept { return token_; }

 protected:
  CheckedToken(EndpointsHandle endpoints, SecretString token)
      : endpoints_(std::move(endpoints)), token_(std::move(token)) {}
  // NAME { endpoints: ..., token: [redacted] }
  std::string debug_as(std::string_view name) const;

 private:
  EndpointsHandle endpoints_;
  SecretString token_;
};

class StaticToken : public CheckedToken {
 public:
  // Checks the token's shape only; the service sees it at the first refresh.
  static boost::system::result<StaticToken, TokenError> create(EndpointsHandle endpoints, std::string token);
  // The same for a token that arrived in a wiped container, so no plain copy is made.
  static boost::system::result<StaticToken, TokenError> create(EndpointsHandle endpoints, SecretString token);

  // StaticToken { endpoints: ..., token: [redacted] }
  std::string debug() const { return debug_as("StaticToken"); }

 private:
  using CheckedToken::CheckedToken;
};

class Unknown : public CheckedToken {
 public:
  // From the stored token; fails when there is none or it cannot be used.
  static boost::asio::awaitable<boost::system::result<Unknown, TokenError>> try_new(EndpointsHandle endpoints,
                                                                                   std::filesystem::path token_path);
  static boost::asio::awaitable<boost::system::result<Unknown, TokenError>> try_new(EndpointsHandle endpoints) {
    return try_new(std::move(endpoints), service_token::default_token_path());
  }

  // Unknown { endpoints: ..., token: [redacted] }
  std::string debug() const { return debug_as("Unknown"); }

 private:
  using CheckedToken::CheckedToken;
};

class LoggedOut {
 public:
  // Fails at once with Permanent, without a request.
  boost::asio::awaitable<RefreshOutcome> refresh_once() const;
  std::string debug() const { return "LoggedOut"; }
};

}  // namespace quorveld::auth
