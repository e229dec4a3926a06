/*
 * Serves the mechanisms that hold one fixed token or none at all. A token enters through
 * StaticToken::create or Unknown::try_new, and both run check_token_shape before an object exists.
 * A refresh then goes from refresh_once through get_new_token to check_token, which asks the
 * service for the token's status, and to_outcome reduces a TokenError to the transient or
 * permanent error that callers of a refresh expect. LoggedOut skips this path and fails directly.
 */
#include "auth/static_token.hpp"

#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "config/daemon_config.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"
#include "zephlar_client/token.hpp"

QV_LOG_TARGET("quorveld::auth::static_token");

namespace quorveld::auth {

namespace {
// These give the spans of Unknown::try_new and LoggedOut::refresh_once their own targets. A
// refresh of Unknown runs through CheckedToken and so logs under this file's static_token target.
constexpr std::string_view kUnknownTarget = "quorveld::auth::unknown";
constexpr std::string_view kLoggedOutTarget = "quorveld::auth::logged_out";

using TokenResult = boost::system::result<AuthRefreshResult, TokenError>;

// The check shared by the static and stored tokens: the same token, asked about again.
boost::asio::awaitable<TokenResult> check_token(const EndpointsHandle& endpoints, const SecretString& token) {
  QV_DEBUG("checking netrc token against zephlar api");
  // Loaded at each check, so a changed API address is used from the next refresh on.
  Url api = endpoints->load()->zephlar_api_addr;
  auto status = co_await zephlar_client::token::status(std::move(api), token);
  if (!status) {
    QV_WARN("Failed to validate the token", field("e", status.error().display()));
    // Only a token the service calls invalid becomes Invalid, which to_outcome makes permanent.
    // Other errors become Internal and so transient, since they do not show that the token itself
    // is bad.
    if (status.error().kind == zephlar_client::Error::Kind::InvalidToken)
      co_return TokenError::invalid(status.error().text);
    co_return TokenError::of(TokenError::Kind::Internal);
  }
  co_return AuthRefreshResult{token, std::move(*status), std::nullopt};
}

// Internal and ReadToken may pass with time and become transient. The other kinds concern the
// token itself and become permanent with their display text: Invalid with the text "expired" gives
// "The token is not valid: expired".
RefreshOutcome to_outcome(TokenResult result) {
  if (result) return std::move(*result);
  const TokenError& e = result.error();
  QV_ERROR("Failure refreshing a static Zephlar token", field("e", e.display()));
  switch (e.kind) {
    case TokenError::Kind::Internal:
    case TokenError::Kind::ReadToken:
      return AuthMechanismError::transient();
    default:
      return AuthMechanismError::permanent_with_message(e.display());
  }
}

std::string endpoints_debug(const EndpointsHandle& endpoints) {
  // An empty handle prints as None and is not dereferenced.
  return endpoints ? debug(*endpoints->load()) : std::string("None");
}

}  // namespace

std::string TokenError::display() const {
  switch (kind) {
    case Kind::ContainsWhitespace:
      return "Tokens cannot contain whitespace";
    case Kind::TooLong:
      return fmt::format("Token is longer than {}", kMaxTokenBytes);
    case Kind::Internal:
      return "Internal error validating the token, check quorveld logs";
    case Kind::Invalid:
      return fmt::format("The token is not valid: {}", text);
    case Kind::ReadToken:
      // The path is quoted, while the error text, which try_new takes from the Report, is added as
      // it is.
      return fmt::format("Failed to read a token from {}: {}", debug_quoted(path.native()), error);
  }
  return {};
}

std::string TokenError::debug() const {
  switch (kind) {
    case Kind::ContainsWhitespace:
      return "ContainsWhitespace";
    case Kind::TooLong:
      return "TooLong";
    case Kind::Internal:
      return "Internal";
    case Kind::Invalid:
      return fmt::format("Invalid({})", debug_quoted(text));
    case Kind::ReadToken:
      return fmt::format("ReadToken({}, {})", debug_quoted(path.native()), debug_quoted(error));
  }
  return {};
}

std::optional<TokenError> check_token_shape(std::string_view token) {
  // White space is tested first, so a token of 5000 bytes with a space in it reports
  // ContainsWhitespace. A trailing line break counts too, so callers must trim beforehand.
  if (contains_unicode_whitespace(token)) return TokenError::of(TokenError::Kind::ContainsWhitespace);
  // Counts bytes, not characters: 4096 pass and 4097 are refused. An empty token passes both
  // tests.
  if (token.size() > kMaxTokenBytes) return TokenError::of(TokenError::Kind::TooLong);
  return std::nullopt;
}

boost::asio::awaitable<boost::system::result<AuthRefreshResult, TokenError>> CheckedToken::get_new_token() const {
  auto span = QV_INFO_SPAN("get_new_token");
  // check_token takes references to the members, so this object must stay alive until the refresh
  // has finished.
  co_return co_await check_token(endpoints_, token_);
}

boost::asio::awaitable<RefreshOutcome> CheckedToken::refresh_once() const {
  auto span = QV_INFO_SPAN("refresh_once");
  co_return to_outcome(co_await get_new_token());
}

std::string CheckedToken::debug_as(std::string_view name) const {
  // Formats the SecretString itself and not expose(), which is what keeps the token out of the
  // text.
  return fmt::format("{} {{ endpoints: {}, token: {} }}", name, endpoints_debug(endpoints_), token_);
}

boost::system::result<StaticToken, TokenError> StaticToken::create(EndpointsHandle endpoints, std::string token) {
  // The SecretString argument selects the other overload, so both ways in share one shape check.
  return create(std::move(endpoints), SecretString(std::move(token)));
}

boost::system::result<StaticToken, TokenError> StaticToken::create(EndpointsHandle endpoints, SecretString secret) {
  auto span = QV_INFO_SPAN("new");
  QV_DEBUG("validating netrc token");
  if (auto error = check_token_shape(secret.expose())) return *error;
  return StaticToken(std::move(endpoints), std::move(secret));
}

boost::asio::awaitable<boost::system::result<Unknown, TokenError>> Unknown::try_new(EndpointsHandle endpoints,
                                                                                   std::filesystem::path token_path) {
  auto span = QV_SPAN_TARGET(tracing::Level::Info, kUnknownTarget, "try_new");
  tracing::Entered entered(span);
  std::optional<SecretString> token;
  try {
    auto read_token = [token_path] { return service_token::current_zephlar_token(token_path); };
    token = co_await runtime::spawn_blocking(std::move(read_token));
  } catch (const Report& e) {
    // The first pair of braces is for the ErrorValue base; kind, text, path and error follow in
    // the order of their declaration.
    co_return TokenError{{}, TokenError::Kind::ReadToken, {}, token_path, e.one_line()};
  }
  // An absent token is reported as Invalid, which displays as "The token is not valid: No token",
  // and not as ReadToken, which is kept for a failed read.
  if (!token) co_return TokenError::invalid("No token");
  if (auto error = check_token_shape(token->expose())) co_return *error;
  co_return Unknown(std::move(endpoints), std::move(*token));
}

boost::asio::awaitable<RefreshOutcome> LoggedOut::refresh_once() const {
  auto span = QV_SPAN_TARGET(tracing::Level::Info, kLoggedOutTarget, "refresh_once");
  // Permanent, because without a token a retry could not end differently.
  co_return AuthMechanismError::permanent();
}

}  // namespace quorveld::auth
