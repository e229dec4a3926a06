// AWS Signature Version 4 for the one request the AWS mechanism signs: an STS
// GetCallerIdentity POST that is never sent, whose signature and inputs are posted to
// Zephlar's AWS exchange route instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/digest.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"

namespace quorveld::auth::aws {

struct Credentials {
  std::string access_key_id;
  SecretString secret_access_key;
  std::optional<SecretString> session_token;
};

// 20250131T235959Z and 20250131, in UTC.
std::string amz_timestamp(SystemTime t);
std::string amz_date(SystemTime t);

// The signing key: HMAC chain over "AWS4" + secret, date, region, service, "aws4_request".
Sha256Digest signing_key(std::string_view secret_access_key, std::string_view date, std::string_view region,
                         std::string_view service);

// Lower-case hex HMAC-SHA256 of the string to sign under that key.
std::string signature(std::string_view secret_access_key, std::string_view date, std::string_view region,
                      std::string_view service, std::string_view string_to_sign);

// "AWS4-HMAC-SHA256\n{timestamp}\n{scope}\n{hex sha256 of the canonical request}"
std::string string_to_sign(std::string_view timestamp, std::string_view scope, std::string_view canonical_request);

// The regional STS host: sts.REGION.amazonaws.com (amazonaws.com.cn in the China regions).
std::string sts_host(std::string_view region);

inline constexpr std::string_view kGetCallerIdentityBody = "Action=GetCallerIdentity&Version=2011-06-15";

struct SignedCallerIdentity {
  std::string timestamp;
  std::string nonce;
  std::string canonical_request;
  SecretString authorization;
};

// Signs the fixed GetCallerIdentity request (four signed headers, five with a session
// token) at time `now` with `nonce`.
SignedCallerIdentity sign_get_caller_identity(const Credentials& credentials, std::string_view region, SystemTime now,
                                              std::string nonce);

// The exchange body: {"authorization","nonce","region","session_token","timestamp"}.
SecretString exchange_body(const SignedCallerIdentity& signed_request, std::string_view region,
                           const std::optional<SecretString>& session_token);

}  // namespace quorveld::auth::aws
