/*
 * Answers owner lookups and token exchanges from tables that the tests fill in. The constructor's
 * default handler picks a route from the path; handle() then records the request and either
 * returns a scripted answer or passes it to token_status(), jwt_exchange() or aws_exchange().
 * Status answers are rendered to JSON when a token is added, exchange answers at each request.
 * Test and handler share the tables, which mutex_ guards.
 */
#include "support/fake_zephlar.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "base/format.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace quorveld::testing {

namespace {

// The signature check is written here from the published algorithm, apart from the
// daemon's signer, so a fault in one is not repeated in the other.
std::string hex(const unsigned char* data, std::size_t n) {
  std::string out;
  // Two digits for each byte, so a leading zero stays: 0x0a gives "0a".
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest, sizeof digest);
}

// Returns the raw MAC bytes, 32 for SHA-256, because the key derivation in aws_exchange() feeds
// each result in as the next key. The length is passed on explicitly, as the bytes may contain
// zeros.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Throws for an absent member and for one that is not a string alike. The callers' try blocks turn
// that into an answer: 400 from jwt_exchange(), 401 from aws_exchange().
std::string string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || !v->as_string()) throw std::runtime_error(fmt::format("member {} missing", key));
  return *v->as_string();
}

std::string_view route_suffix(FakeZephlar::Route route) {
  switch (route) {
    case FakeZephlar::Route::TokenStatus:
      return "/token/status";
    case FakeZephlar::Route::AwsExchange:
      return "/token/exchange/aws/iam/sts/v1";
    case FakeZephlar::Route::GcpExchange:
      return "/token/exchange/gcp/jwt/v1";
    case FakeZephlar::Route::ReplitExchange:
      return "/token/exchange/replit/jwt/v1";
  }
  return "";
}

}  // namespace

// The id is derived from the name: "alice" gets the actor_id "user-alice".
FakeZephlar::Owner FakeZephlar::user(std::string name, std::vector<std::string> organizations) {
  return Owner{"user-" + name, name, "User", std::move(organizations), {}};
}

FakeZephlar::Owner FakeZephlar::organization(std::string name) {
  return Owner{"org-" + name, name, "Organization", {}, {}};
}

FakeZephlar::FakeZephlar() {
  server_.on_default([this](const FakeRequest& request) {
    for (Route route : {Route::TokenStatus, Route::AwsExchange, Route::GcpExchange, Route::ReplitExchange}) {
      // The status path must match exactly, while an exchange path need only end with its suffix,
      // so a prefix before "/token/exchange/" is accepted. A path that matches no route gets the
      // 404 and is not recorded.
      bool match = route == Route::TokenStatus ? request.path() == route_suffix(route)
                                               : request.path().ends_with(route_suffix(route));
      if (match) return handle(route, request);
    }
    return respond(404, "no such route");
  });
}

// server_ is the last member, so it is destroyed first, while the mutex and the tables that its
// handler reaches through `this` still exist.
FakeZephlar::~FakeZephlar() = default;

Url FakeZephlar::api_addr() const { return Url::parse(server_.url("/")); }

void FakeZephlar::add_token(std::string token, Owner owner, std::optional<std::vector<std::string>> cache_urls) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("owner");
  w.begin_object();
  w.member("actor_id", owner.actor_id);
  w.member("name", owner.name);
  w.member("type", owner.type);
  w.member("organizations", owner.organizations);
  w.key("access_groups");
  w.begin_array();
  for (const auto& [org, slug] : owner.access_groups) {
    w.begin_object();
    w.member("granting_organization", org);
    w.member("slug", slug);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // An empty list is not the same as none: it still writes "configuration", with an empty
  // "cache_urls".
  if (cache_urls) {
    w.key("configuration");
    w.begin_object();
    w.member("cache_urls", *cache_urls);
    w.end_object();
  }
  w.end_object();
  std::lock_guard lock(mutex_);
  // Adding a token again replaces its earlier answer.
  status_bodies_[std::move(token)] = std::move(body);
}

void FakeZephlar::remove_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  status_bodies_.erase(token);
}

void FakeZephlar::set_exchange_token(Route route, std::string token) {
  std::lock_guard lock(mutex_);
  exchange_tokens_[route] = std::move(token);
}

void FakeZephlar::accept_identity(Route route, std::string identity_token) {
  std::lock_guard lock(mutex_);
  // Identities add up, whereas set_exchange_token() keeps one token for each route.
  identities_[route].push_back(std::move(identity_token));
}

void FakeZephlar::add_aws_key(std::string access_key_id, std::string secret_access_key) {
  std::lock_guard lock(mutex_);
  aws_keys_[std::move(access_key_id)] = std::move(secret_access_key);
}

void FakeZephlar::script(Route route, FakeResponse response, std::optional<int> times) {
  std::lock_guard lock(mutex_);
  // Replaces a script still pending on the route, along with what was left of its count.
  scripts_[route] = Script{std::move(response), times};
}

void FakeZephlar::clear_script(Route route) {
  std::lock_guard lock(mutex_);
  scripts_.erase(route);
}

std::vector<FakeRequest> FakeZephlar::requests(Route route) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(route);
  // A copy, so the caller can read it without the lock while further requests come in.
  return it == requests_.end() ? std::vector<FakeRequest>{} : it->second;
}

std::string FakeZephlar::last_aws_refusal() const {
  std::lock_guard lock(mutex_);
  return aws_refusal_;
}

std::optional<FakeResponse> FakeZephlar::scripted(Route route) {
  auto it = scripts_.find(route);
  if (it == scripts_.end()) return std::nullopt;
  // Copied before the count is touched, since the erase below destroys the entry. With times = 2,
  // the first request leaves 1 and the second reaches 0 and removes the script; without a count it
  // stays until clear_script() or another script() call.
  FakeResponse response = it->second.response;
  if (it->second.times && --*it->second.times <= 0) scripts_.erase(it);
  return response;
}

FakeResponse FakeZephlar::handle(Route route, const FakeRequest& request) {
  {
    // Recorded with the script's choice for it: a test that has seen the request knows
    // that a script set from then on is for later requests.
    std::lock_guard lock(mutex_);
    // Recorded before any check, so requests() also shows those that a script answered or a route
    // refused.
    requests_[route].push_back(request);
    if (auto response = scripted(route)) return *response;
  }
  switch (route) {
    case Route::TokenStatus:
      return token_status(request);
    case Route::AwsExchange:
      return aws_exchange(request);
    default:
      return jwt_exchange(route, request);
  }
}

FakeResponse FakeZephlar::token_status(const FakeRequest& request) {
  if (request.method != "GET") return respond(405, "method not allowed");
  auto authorization = request.header("Authorization");
  if (!authorization || !authorization->starts_with("Bearer ")) return respond(401, "no bearer token");
  std::lock_guard lock(mutex_);
  // 7 is the length of "Bearer ", and the rest is looked up as it stands.
  auto it = status_bodies_.find(authorization->substr(7));
  if (it == status_bodies_.end()) return respond(401, "invalid token");
  return respond(200, it->second, {{"Content-Type", "application/json"}});
}

FakeResponse FakeZephlar::jwt_exchange(Route route, const FakeRequest& request) {
  try {
    json::Value body = json::parse(request.body);
    // Called only for its check: a body without a "zrn" string gets 400, but the value is not
    // compared with anything.
    string_member(body, "zrn");
    std::string identity = string_member(body, "token");
    std::lock_guard lock(mutex_);
    const auto& accepted = identities_[route];
    if (std::find(accepted.begin(), accepted.end(), identity) == accepted.end())
      return respond(401, "identity refused");
    // A route for which no token was set answers 200 with an empty "token".
    return respond(200, json::to_string(json::Value(json::Value::Object{{"token", exchange_tokens_[route]}})),
                   {{"Content-Type", "application/json"}});
  } catch (const std::exception& e) {
    return respond(400, e.what());
  }
}

FakeResponse FakeZephlar::aws_exchange(const FakeRequest& request) {
  auto refuse = [this](std::string why) {
    std::lock_guard lock(mutex_);
    aws_refusal_ = why;
    return respond(401, why);
  };
  std::string authorization, nonce, region, timestamp;
  std::optional<std::string> session_token;
  try {
    json::Value body = json::parse(request.body);
    authorization = string_member(body, "authorization");
    nonce = string_member(body, "nonce");
    region = string_member(body, "region");
    timestamp = string_member(body, "timestamp");
    const json::Value* session = body.find("session_token");
    // The member has to be present even without a session; a value that is not a string, such as
    // null, means there is none, and the signature must then leave out its header.
    if (!session) return refuse("session_token missing");
    if (session->as_string()) session_token = *session->as_string();
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  // "AWS4-HMAC-SHA256 Credential=ID/DATE/REGION/sts/aws4_request, SignedHeaders=..., Signature=..."
  const std::string prefix = "AWS4-HMAC-SHA256 Credential=";
  if (!authorization.starts_with(prefix)) return refuse("bad algorithm");
  std::size_t c1 = authorization.find(", SignedHeaders=");
  std::size_t c2 = authorization.find(", Signature=");
  if (c1 == std::string::npos || c2 == std::string::npos) return refuse("bad authorization");
  std::string credential = authorization.substr(prefix.size(), c1 - prefix.size());
  // 16 and 12 are the lengths of ", SignedHeaders=" and ", Signature=".
  std::string signed_headers = authorization.substr(c1 + 16, c2 - c1 - 16);
  std::string signature = authorization.substr(c2 + 12);
  std::size_t slash = credential.find('/');
  std::string key_id = credential.substr(0, slash);
  // Without a slash, npos + 1 wraps to 0 and the scope is the whole credential, which the
  // comparison below refuses because it expects slashes.
  std::string scope = credential.substr(slash + 1);
  // The leading YYYYMMDD of the timestamp, which ties the credential's date to the signed time.
  const std::string date = timestamp.substr(0, 8);
  if (scope != fmt::format("{}/{}/sts/aws4_request", date, region)) return refuse("scope does not match");
  if (!nonce.starts_with("zp1_") || nonce.size() != 40) return refuse("bad nonce");
  std::string secret;
  {
    std::lock_guard lock(mutex_);
    auto it = aws_keys_.find(key_id);
    if (it == aws_keys_.end()) return refuse("unknown access key");
    secret = it->second;
  }
  // Rebuilds the headers of the STS request that the client signed, from the posted fields. SigV4
  // wants lower-case names in sorted order, and the security token sorts after the nonce, so
  // appending it keeps that order.
  std::string headers = fmt::format(
      "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:sts.{}.amazonaws.com\nx-amz-date:{}\n"
      "x-amz-korrin-nonce:{}",
      region, timestamp, nonce);
  std::string expected_signed = "content-type;host;x-amz-date;x-amz-korrin-nonce";
  if (session_token) {
    headers += "\nx-amz-security-token:" + *session_token;
    expected_signed += ";x-amz-security-token";
  }
  if (signed_headers != expected_signed) return refuse("signed headers do not match");
  // Method, path, an empty query, the headers, a blank line, the signed names and the body's hash.
  // The body hashed is the fixed STS form, not the JSON posted here.
  std::string canonical = fmt::format("POST\n/\n\n{}\n\n{}\n{}", headers, signed_headers,
                                      sha256_hex("Action=GetCallerIdentity&Version=2011-06-15"));
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope, sha256_hex(canonical));
  // The signing key narrows step by step from the secret to date, region, service and terminator;
  // another order gives another key.
  std::string key = hmac("AWS4" + secret, date);
  key = hmac(key, region);
  key = hmac(key, "sts");
  key = hmac(key, "aws4_request");
  std::string mac = hmac(key, to_sign);
  // The MAC becomes 64 lower-case hex digits, so a signature in upper case does not match.
  if (hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()) != signature)
    return refuse("signature does not match");
  {
    std::lock_guard lock(mutex_);
    // Clears an earlier refusal, so last_aws_refusal() speaks of this request.
    aws_refusal_.clear();
    return respond(200, json::to_string(json::Value(json::Value::Object{{"token", exchange_tokens_[Route::AwsExchange]}})),
                   {{"Content-Type", "application/json"}});
  }
}

}  // namespace quorveld::testing
