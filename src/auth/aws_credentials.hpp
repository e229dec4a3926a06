// Where the AWS mechanism finds its credentials and region, in the order the AWS tools use:
// the environment; the shared credentials and config files; a web identity token exchanged
// with STS (AssumeRoleWithWebIdentity); the ECS container endpoint; the EC2 instance
// metadata service (IMDSv2). Role chaining, credential_process and SSO profiles are not
// supported. Each lookup starts afresh; nothing is cached.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/aws_sigv4.hpp"

namespace quorveld::auth::aws {

// The chain's answer; throws a Report naming why each source gave nothing.
boost::asio::awaitable<Credentials> default_credentials(std::string region);

// AWS_REGION, AWS_DEFAULT_REGION, the profile's "region", the instance's region; none
// when no source names one.
boost::asio::awaitable<std::optional<std::string>> default_region();

// Parsers of outside input, exposed for tests.

// An INI file as the AWS tools write it: "[section]" lines, "key = value" lines, comments
// from "#" or ";" at the start of a line. Keys are lower-cased; later keys win.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
IniSections parse_ini(std::string_view text);

// The credentials of an AssumeRoleWithWebIdentity XML answer; throws a Report when one is
// missing.
Credentials parse_assume_role_response(std::string_view xml);

// The credentials of an ECS or instance-metadata JSON answer (AccessKeyId,
// SecretAccessKey, Token); throws a Report (or json::Error) when they are missing.
Credentials parse_credentials_json(std::string_view body);

}  // namespace quorveld::auth::aws
