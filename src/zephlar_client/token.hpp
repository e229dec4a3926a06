// Zephlar's answer about a token (who owns it, which binary caches go with it), the status
// the daemon reports for its own token, and `status`, the one call that asks the service.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "base/error_value.hpp"
#include "base/format.hpp"
#include "base/secret.hpp"
#include "base/url.hpp"
#include "model/customer_name.hpp"

namespace quorveld::korrin_uvq_client {
struct IdentifyProperties;
}
namespace quorveld::http {
class HttpClient;
}

namespace quorveld::zephlar_client {

enum class EntityType { User, Organization };

// "User" or "Organization".
std::string_view to_string(EntityType type) noexcept;

struct AccessGroup {
  CustomerName granting_organization;
  std::string slug;
  friend bool operator==(const AccessGroup&, const AccessGroup&) = default;
};

struct OwnerStatus {
  std::string actor_id;
  CustomerName name;
  EntityType customer_type = EntityType::User;
  std::vector<CustomerName> organizations;
  std::vector<AccessGroup> access_groups;
  friend bool operator==(const OwnerStatus&, const OwnerStatus&) = default;
};

struct QuorvelConfiguration {
  std::vector<Url> cache_urls;
};

// The service's answer; read, never written.
struct ZephlarTokenStatus {
  OwnerStatus owner;
  std::optional<QuorvelConfiguration> configuration;
};

// The daemon's own report of its token: the owner and the mechanism that produced it.
struct TokenStatus {
  OwnerStatus owner;
  std::optional<std::string> auth_mechanism_name;

  // "Logged in: true\n", "Auth mechanism: NAME\n" when named, "Zephlar user name: NAME\n".
  std::string display() const;
};

// The owner as telemetry person properties: five "$set" entries, nothing "$set_once".
korrin_uvq_client::IdentifyProperties identify_properties(const OwnerStatus& owner);

// Debug forms, e.g. OwnerStatus { actor_id: "a", name: CustomerName("n"), customer_type: User, ... }.
std::string debug_string(const AccessGroup& group);
std::string debug_string(const OwnerStatus& owner);
std::string debug_string(const QuorvelConfiguration& configuration);
std::string debug_string(const ZephlarTokenStatus& status);
std::string debug_string(const TokenStatus& status);

// JSON: strict readers (unknown keys skipped, duplicates refused) and compact writers.
// ZephlarTokenStatus and QuorvelConfiguration are only read.
ZephlarTokenStatus parse_zephlar_token_status(std::string_view text);
TokenStatus parse_token_status(std::string_view text);
std::string to_json(const TokenStatus& status);
std::string to_json(const OwnerStatus& owner);

// The error of `status`.
struct Error : ErrorValue<Error> {
  enum class Kind { InvalidToken, Http, Url };
  Kind kind = Kind::Http;
  // InvalidToken: the refusal's body. Http and Url: the error's own text.
  std::string text;
  // Http: the chain beneath the text, outermost first.
  std::vector<std::string> causes;

  // "Authentication token is invalid: TEXT", or the text itself.
  std::string display() const;
  // InvalidToken("..."), Http("..."), Url("...").
  std::string debug() const;
};

namespace token {

using StatusResult = boost::system::result<ZephlarTokenStatus, Error>;

// What one request met: its result, and which ERROR line says why it failed. The request
// writes no line itself (log_failure does), so that each of many who share one request
// writes it in its own account.
struct Asked {
  StatusResult result;
  enum class Line { none, join, send, refusal };
  Line line = Line::none;
  // A refusal's status code.
  int status = 0;
};

// GET /token/status on the API's host with the token as bearer credentials (10 s time-out).
// 200 gives the owner; any other status is a refusal (InvalidToken with the body); a
// request that cannot be made or an unreadable answer is Http; a bad address is Url.
// The call makes an HTTP client of its own, and logs its failure.
boost::asio::awaitable<StatusResult> status(Url zephlar_api_addr, SecretString token);
// The same request through `http`, for a caller that asks often: the client keeps its
// connection to the service between calls. It writes no line.
boost::asio::awaitable<Asked> ask(std::shared_ptr<http::HttpClient> http, Url zephlar_api_addr, SecretString token);
// What a request that ran out of time after `waited` meets, and so the lines it writes: for
// an asker whose own time ran out before the request it waited on ended.
Asked timed_out(const Url& zephlar_api_addr, std::chrono::milliseconds waited);
// The ERROR line of a failed request, if it has one, in a span "status" of the address and
// the token, where the caller's span and charge are current.
void log_failure(const Asked& asked, const Url& zephlar_api_addr, const SecretString& token);

}  // namespace token

}  // namespace quorveld::zephlar_client

template <>
struct fmt::formatter<quorveld::zephlar_client::ZephlarTokenStatus> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorveld::zephlar_client::ZephlarTokenStatus& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quorveld::zephlar_client::debug_string(s), ctx);
  }
};
