/*
 * Signs an STS GetCallerIdentity request without sending it, then packs the signature and its
 * inputs as JSON. One instant gives the timestamp and the date; these go into the canonical
 * request and the scope, whose string to sign is signed with a key derived from the secret.
 * exchange_body must be given the region and session token that were signed, because the signature
 * covers both.
 */
#include "auth/aws_sigv4.hpp"

#include <ctime>

#include "base/format.hpp"
#include "json/write.hpp"

namespace quorveld::auth::aws {

namespace {
// gmtime_r fills the caller's own tm, so concurrent calls share no static buffer as they could
// with gmtime.
std::tm utc(SystemTime t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return tm;
}
}  // namespace

std::string amz_timestamp(SystemTime t) {
  std::tm tm = utc(t);
  // tm_year counts from 1900 and tm_mon from 0: January 2025 arrives as 125 and 0 and prints as
  // 202501.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string amz_date(SystemTime t) {
  std::tm tm = utc(t);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Sha256Digest signing_key(std::string_view secret_access_key, std::string_view date, std::string_view region,
                         std::string_view service) {
  SecretString seed(fmt::format("AWS4{}", secret_access_key));
  // Each digest is the key of the next step, so the order is fixed and the result holds for one
  // date, region and service.
  Sha256Digest k = hmac_sha256(seed.expose(), date);
  k = hmac_sha256(k, region);
  k = hmac_sha256(k, service);
  k = hmac_sha256(k, "aws4_request");
  return k;
}

std::string signature(std::string_view secret_access_key, std::string_view date, std::string_view region,
                      std::string_view service, std::string_view string_to_sign) {
  Sha256Digest key = signing_key(secret_access_key, date, region, service);
  std::string hex = to_hex(hmac_sha256(key, string_to_sign));
  secure_wipe(key.data(), key.size());
  return hex;
}

std::string string_to_sign(std::string_view timestamp, std::string_view scope, std::string_view canonical_request) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope, to_hex(sha256(canonical_request)));
}

std::string sts_host(std::string_view region) {
  if (region.starts_with("cn-")) return fmt::format("sts.{}.amazonaws.com.cn", region);
  return fmt::format("sts.{}.amazonaws.com", region);
}

SignedCallerIdentity sign_get_caller_identity(const Credentials& credentials, std::string_view region, SystemTime now,
                                              std::string nonce) {
  SignedCallerIdentity out;
  out.timestamp = amz_timestamp(now);
  // Date and timestamp come from the same `now`; separate clock reads around midnight could put
  // different days in the scope and in x-amz-date.
  const std::string date = amz_date(now);
  out.nonce = std::move(nonce);

  // Names are lower case, so this order is their byte order.
  std::string headers = fmt::format(
      "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:{}\nx-amz-date:{}\nx-amz-korrin-nonce:{}",
      sts_host(region), out.timestamp, out.nonce);
  std::string signed_headers = "content-type;host;x-amz-date;x-amz-korrin-nonce";
  if (credentials.session_token) {
    // This name sorts after x-amz-korrin-nonce, so appending keeps the byte order. Both lists must
    // name the same headers.
    headers += fmt::format("\nx-amz-security-token:{}", credentials.session_token->expose());
    signed_headers += ";x-amz-security-token";
  }
  // The empty line after "/" is the empty query string; the one after the headers ends the header
  // block.
  out.canonical_request = fmt::format("POST\n/\n\n{}\n\n{}\n{}", headers, signed_headers,
                                      to_hex(sha256(kGetCallerIdentityBody)));
  const std::string scope = fmt::format("{}/{}/sts/aws4_request", date, region);
  const std::string sig = signature(credentials.secret_access_key.expose(), date, region, "sts",
                                    string_to_sign(out.timestamp, scope, out.canonical_request));
  out.authorization = SecretString(fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                               credentials.access_key_id, scope, signed_headers, sig));
  return out;
}

SecretString exchange_body(const SignedCallerIdentity& signed_request, std::string_view region,
                           const std::optional<SecretString>& session_token) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("authorization", signed_request.authorization.expose());
  w.member("nonce", signed_request.nonce);
  w.member("region", region);
  w.key("session_token");
  if (session_token)
    w.string(session_token->expose());
  else
    w.null();
  w.member("timestamp", signed_request.timestamp);
  w.end_object();
  SecretString body(std::move(out));
  // Moving a short string may copy its characters and leave them behind, so the source is wiped
  // too.
  secret_wipe(out);
  return body;
}

}  // namespace quorveld::auth::aws
