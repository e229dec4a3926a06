// A stand-in for the Zephlar API on 127.0.0.1, for every test that logs in or asks who owns
// a token (the authentication worker, the local API, the commands).
//
//   FakeZephlar zephlar;
//   zephlar.add_token("tok", FakeZephlar::user("alice", {"acme"}), {{"https://cache.acme.invalid"}});
//   endpoints.zephlar_api_addr = zephlar.api_addr();
//   zephlar.script(FakeZephlar::Route::TokenStatus, respond(500, "busy"), /* times = */ 2);
//
// Routes:
// - GET /token/status: 200 with the owner (and cache URLs) of a known bearer token, else
//   401 "invalid token".
// - POST /token/exchange/{aws/iam/sts/v1, gcp/jwt/v1, replit/jwt/v1} (at any path prefix,
//   as the mechanisms resolve them relative to the API address): 200 {"token": ...} with
//   the route's exchange token. The GCP and Replit routes want {"zrn","token"} with a
//   known identity token; the AWS route checks the posted SigV4 signature with its own
//   computation against the keys added with add_aws_key, and answers 401 otherwise.
// Any route can be scripted to answer something else (any status, a slow answer, a dropped
// connection) for its next requests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "support/fake_http_server.hpp"

namespace quorveld::testing {

class FakeZephlar {
 public:
  enum class Route { TokenStatus, AwsExchange, GcpExchange, ReplitExchange };

  struct Owner {
    std::string actor_id;
    std::string name;
    std::string type;  // "User" or "Organization"
    std::vector<std::string> organizations;
    std::vector<std::pair<std::string, std::string>> access_groups;  // (organisation, slug)
  };
  static Owner user(std::string name, std::vector<std::string> organizations = {});
  static Owner organization(std::string name);

  FakeZephlar();
  ~FakeZephlar();
  FakeZephlar(const FakeZephlar&) = delete;
  FakeZephlar& operator=(const FakeZephlar&) = delete;

  // http://127.0.0.1:PORT/
  Url api_addr() const;
  FakeHttpServer& server() { return server_; }

  // The status route accepts `token` as `owner`'s; `cache_urls` none omits "configuration".
  void add_token(std::string token, Owner owner, std::optional<std::vector<std::string>> cache_urls = std::nullopt);
  void remove_token(const std::string& token);

  // The token an exchange route hands out (add it with add_token to make it valid).
  void set_exchange_token(Route route, std::string token);
  // The identity tokens the GCP and Replit routes accept.
  void accept_identity(Route route, std::string identity_token);
  // AWS keys whose signatures the AWS route accepts.
  void add_aws_key(std::string access_key_id, std::string secret_access_key);

  // The next `times` requests to `route` (every one with none) get `response` instead.
  void script(Route route, FakeResponse response, std::optional<int> times = std::nullopt);
  void clear_script(Route route);

  // Requests received on a route, oldest first.
  std::vector<FakeRequest> requests(Route route) const;
  // Why the AWS route refused its last request (empty when it accepted it).
  std::string last_aws_refusal() const;

 private:
  struct Script {
    FakeResponse response;
    std::optional<int> times;
  };
  // The next scripted answer of `route`, if any; called with the mutex held.
  std::optional<FakeResponse> scripted(Route route);
  FakeResponse handle(Route route, const FakeRequest& request);
  FakeResponse token_status(const FakeRequest& request);
  FakeResponse aws_exchange(const FakeRequest& request);
  FakeResponse jwt_exchange(Route route, const FakeRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> status_bodies_;  // token -> JSON answer
  std::map<Route, std::string> exchange_tokens_;
  std::map<Route, std::vector<std::string>> identities_;
  std::map<std::string, std::string> aws_keys_;
  std::map<Route, Script> scripts_;
  std::map<Route, std::vector<FakeRequest>> requests_;
  std::string aws_refusal_;
  FakeHttpServer server_;
};

}  // namespace quorveld::testing
