// The JSON bodies that the commands and the daemon exchange over the local API, defined
// once for both sides: the login request, the bind request, the information answer and the
// builder set-up request.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"

namespace quorveld::json {
class Reader;
class Writer;
}  // namespace quorveld::json

namespace quorveld {

// How the daemon is to obtain its service token: one mechanism with its parameters.
// Token-valued parameters are secrets.
namespace login_request {
struct Aws {};
struct Buildkite {
  Url agent_endpoint;
  SecretString agent_access_token;
  std::string job_id;
};
struct Gcp {
  std::string zrn;
};
struct GithubAction {
  Url id_token_url;
  SecretString id_token_token;
};
struct GitlabPipeline {
  SecretString jwt;
};
struct ZephlarToken {
  SecretString token;
};
struct Replit {
  std::optional<std::string> zrn;
};
}  // namespace login_request

using NetrcTokenAddRequest =
    std::variant<login_request::Aws, login_request::Buildkite, login_request::Gcp, login_request::GithubAction,
                 login_request::GitlabPipeline, login_request::ZephlarToken, login_request::Replit>;

// "aws", "buildkite", "gcp", "github-action", "gitlab-pipeline", "zephlar-token", "replit".
std::string_view mechanism_name(const NetrcTokenAddRequest& request);

// The older body of a service-token login: {"token": "..."}.
struct LegacyZephlarToken {
  SecretString token;
};

// What the daemon reads a login body into: the legacy form first, then the tagged one.
using NetrcTokenAddRequestWithBackwardsCompat = std::variant<LegacyZephlarToken, NetrcTokenAddRequest>;

struct BindRequest {
  std::string customer_name;  // as the user gave it
};

// The body of POST /admin/experimental/nlb/setup: the system the client wants to build
// for, only recorded; other keys are ignored.
struct SetupNLBRequest {
  std::string system;
};

struct DaemonInfoResponse {
  std::vector<std::string> supported_features;
  std::vector<std::string> enrolled_features;
  std::optional<SemVer> version;
  std::optional<SemVer> latest_version;
};

// Compact JSON, keys in declaration order.
std::string to_json(const NetrcTokenAddRequest& request);
std::string to_json(const BindRequest& request);
std::string to_json(const DaemonInfoResponse& response);

// Strict readers; throw json::Error with the reader's texts.
NetrcTokenAddRequestWithBackwardsCompat read_login_body(std::string_view text);
BindRequest read_bind_request(std::string_view text);
SetupNLBRequest read_setup_nlb_request(std::string_view text);
DaemonInfoResponse read_daemon_info(std::string_view text);

void read_json(const json::Reader& r, BindRequest& out);
void read_json(const json::Reader& r, SetupNLBRequest& out);
void read_json(const json::Reader& r, DaemonInfoResponse& out);

// "DaemonInfoResponse { supported_features: [..], enrolled_features: [..], version: Some(..), ... }"
std::string debug(const DaemonInfoResponse& info);

}  // namespace quorveld
