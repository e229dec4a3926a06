/*
 * Logs in by collecting credentials for the chosen method and posting them to the daemon. `gather`
 * turns the method into a request body, reading a file, the environment or a prompt as needed;
 * `login` sends that body, records the outcome as an event and throws on failure. `LoginHost`
 * supplies the environment, hostname, prompt and timeout, so these can be replaced without
 * touching the flow. Gathering is finished before the request is built, so a failure there
 * contacts no daemon and records no event.
 */
#include "command/auth/login.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "base/atomic_file.hpp"
#include "base/form_url.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "command/auth/prompt.hpp"
#include "http_client/http_client.hpp"
#include "quorveld_client/client.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::command::auth::login");

namespace quorveld::command::auth::login {

using namespace std::chrono_literals;

namespace {

// The public Buildkite Agent API, used when the job names no endpoint of its own.
constexpr std::string_view default_buildkite_agent_endpoint = "https://agent.buildkite.com/v3";

// POSIX leaves it open whether a truncated name is terminated, hence the extra byte and the
// explicit terminator. A failed call gives an empty name instead of an error, so the login can go
// on.
std::string system_hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return std::string();
  name[HOST_NAME_MAX] = '\0';
  return utf8_lossy(name);
}

// `message`, caused by `cause`.
Report caused(std::string message, std::string cause) {
  return std::move(Report(std::move(cause)).context(std::move(message)));
}

// The lookup's own text becomes the cause, which keeps "not found" and "not valid unicode" apart.
// A variable that is set but empty is returned as an empty string, not treated as missing.
std::string env_or_throw(const EnvLookup& env, const char* name) {
  std::string error;
  auto value = env(name, error);
  if (!value) throw caused(fmt::format("Loading the {} environment variable", name), error);
  return std::move(*value);
}

Url parse_url_or_throw(const std::string& text, const char* name) {
  try {
    return Url::parse(text);
  } catch (const Report& e) {
    throw caused(fmt::format("Parsing {} as a URL", name), e.message());
  }
}

}  // namespace

// The returned lookup fills `error` only when it gives nullopt. The value is copied into a string
// because the pointer from `getenv` can be invalidated by later changes to the environment.
EnvLookup process_env() {
  return [](const char* name, std::string& error) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) {
      error = "environment variable not found";
      return std::nullopt;
    }
    if (!is_valid_utf8(value)) {
      error = "environment variable was not valid unicode";
      return std::nullopt;
    }
    return std::string(value);
  };
}

// A query already on the frontend address is kept: "a=1" becomes "a=1&description=...". An empty
// query is handled like none, which avoids a leading '&'. The hostname is encoded because it may
// hold characters with a meaning in a query.
Url token_url(const Url& frontend, std::string_view hostname) {
  Url url = frontend;
  url.set_path("token/create");
  std::string pair = "description=" + form_url_encode(fmt::format("Quorveld on {}", hostname));
  auto query = url.query();
  if (query && !query->empty())
    url.set_query(fmt::format("{}&{}", *query, pair));
  else
    url.set_query(pair);
  return url;
}

// Blocks its thread until the user has answered, so `gather` runs it through `spawn_blocking`.
SecretString maybe_token(std::string_view login_url) {
  auto span = QV_INFO_SPAN("maybe_token", field("login_url", login_url));
  return ask_password(fmt::format("Paste your Zephlar token from {}", login_url), "Please enter your Zephlar token.");
}

// Without a method, an empty `Token` is assumed, which leads to the prompt. `host.hostname` and
// `host.prompt` may be unset and have fallbacks, but `host.env` must be callable for the GitHub,
// GitLab and Buildkite methods.
boost::asio::awaitable<NetrcTokenAddRequest> gather(const cli::LoginSubcommand& self,
                                                    const ServiceEndpoints& endpoints,
                                                    const LoginHost& host) {
  cli::LoginMethod method = self.method.value_or(cli::login_method::Token{});
  if (auto* token = std::get_if<cli::login_method::Token>(&method)) {
    if (token->token_file) {
      std::string text;
      try {
        text = read_file(*token->token_file);
      } catch (const Report& e) {
        throw caused("Reading the provided token file", e.message());
      }
      SecretString held(std::move(text));
      // Validated before trimming, which works on Unicode text. The trim drops the newline that
      // token files usually end with, as it would otherwise become part of the token.
      if (!is_valid_utf8(held.expose()))
        throw caused("Reading the provided token file", "stream did not contain valid UTF-8");
      co_return login_request::ZephlarToken{SecretString(std::string(trim_unicode_whitespace(held.expose())))};
    }
    QV_DEBUG("cli login with interactive");
    std::string hostname = host.hostname ? host.hostname() : system_hostname();
    std::string url = token_url(endpoints.zephlar_frontend_addr, hostname).str();
    // The prompt waits for the user: off the runtime's workers.
    auto ask = tracing::in_current_span(
        [prompt = host.prompt, url = std::move(url)] { return prompt ? prompt(url) : maybe_token(url); });
    // The task owns copies of the prompt and the URL because it runs on another thread; this
    // coroutine is suspended meanwhile.
    SecretString pasted = co_await runtime::spawn_blocking(std::move(ask));
    co_return login_request::ZephlarToken{std::move(pasted)};
  }
  if (std::holds_alternative<cli::login_method::GithubAction>(method)) {
    std::string url_text = env_or_throw(host.env, "ACTIONS_ID_TOKEN_REQUEST_URL");
    Url url = parse_url_or_throw(url_text, "ACTIONS_ID_TOKEN_REQUEST_URL");
    SecretString request_token(env_or_throw(host.env, "ACTIONS_ID_TOKEN_REQUEST_TOKEN"));
    co_return login_request::GithubAction{std::move(url), std::move(request_token)};
  }
  if (auto* gitlab = std::get_if<cli::login_method::GitlabPipeline>(&method)) {
    QV_DEBUG("cli login with gitlab");
    std::string error;
    // The variable's name comes from the command line, so the error quotes that name along with
    // the lookup's reason.
    auto jwt = host.env(gitlab->jwt_env_var.c_str(), error);
    if (!jwt)
      throw report("gitlab login failed: could not read gitlab-jwt-env-var ({}): {}", gitlab->jwt_env_var, error);
    co_return login_request::GitlabPipeline{SecretString(std::move(*jwt))};
  }
  if (std::holds_alternative<cli::login_method::Aws>(method)) {
    QV_DEBUG("cli login with aws");
    co_return login_request::Aws{};
  }
  if (std::holds_alternative<cli::login_method::Buildkite>(method)) {
    QV_DEBUG("cli login with buildkite");
    std::string job_id = env_or_throw(host.env, "BUILDKITE_JOB_ID");
    SecretString access_token(env_or_throw(host.env, "BUILDKITE_AGENT_ACCESS_TOKEN"));
    // The endpoint is optional: a failed lookup selects the default and its reason is dropped. A
    // value that is found but does not parse as a URL is still an error.
    std::string ignored;
    std::string endpoint = host.env("BUILDKITE_AGENT_ENDPOINT", ignored)
                               .value_or(std::string(default_buildkite_agent_endpoint));
    Url agent_endpoint = parse_url_or_throw(endpoint, "BUILDKITE_AGENT_ENDPOINT");
    co_return login_request::Buildkite{std::move(agent_endpoint), std::move(access_token), std::move(job_id)};
  }
  if (auto* gcp = std::get_if<cli::login_method::Gcp>(&method)) {
    QV_DEBUG("cli login with GCP", field("zrn", gcp->zrn));
    co_return login_request::Gcp{gcp->zrn};
  }
  // Replit is what remains after the branches above. A method added to the variant without a
  // branch of its own would make this `get` throw `std::bad_variant_access`.
  const auto& replit = std::get<cli::login_method::Replit>(method);
  if (replit.zrn)
    QV_DEBUG("cli login with Replit", field("zrn", *replit.zrn));
  else
    QV_DEBUG("cli login with Replit");
  co_return login_request::Replit{replit.zrn};
}

boost::asio::awaitable<void> login(cli::LoginSubcommand self, ServiceEndpoints endpoints,
                                   korrin_uvq_client::Recorder events,
                                   const quorveld_client::QuorveldClient& client, LoginHost host) {
  auto span = QV_INFO_SPAN("login", field("self", cli::debug(self)), field("endpoints", debug(endpoints)),
                           field("events", "Recorder"));
  NetrcTokenAddRequest body = co_await gather(self, endpoints, host);
  QV_DEBUG("trying to update netrc via quorveld");

  http::Request request;
  request.method = "POST";
  request.url = "/login";
  request.headers.set("Content-Type", "application/json");
  request.body = to_json(body);
  // The answer to a login is a status and at most a short refusal, so one bound over the
  // whole exchange serves for the bound on its head.
  request.timeout = host.timeout;
  auto answer = co_await client.request(std::move(request));
  // Gives back the pending record, which the caller has to `co_await` before throwing, since the
  // throw ends the coroutine. The modes are "timeout" and "request" when no answer came, and
  // "response" for a refusal.
  auto failure = [&](std::string_view mode) {
    return events.record("login:quorveld:failure",
                         json::Value::Object{{"failure_mode", json::Value(std::string(mode))}});
  };
  if (!answer) {
    const auto& e = answer.error();
    if (e.transport_error() && e.transport_error()->is_timeout()) {
      co_await failure("timeout");
      QV_WARN("login request timed out", field("e", e.debug()));
      throw report("login request timed out");
    }
    co_await failure("request");
    QV_WARN("failed to send login request", field("e", e.debug()));
    throw report("failed to send login request: {}", e.display());
  }
  // Only 200 counts as success; other statuses, including the rest of the 2xx range, are reported
  // as failures with the daemon's body.
  if (answer->status == 200) {
    co_await events.record("login:quorveld:success");
    co_return;
  }
  co_await failure("response");
  throw report("failed to update netrc via quorveld: {}", utf8_lossy(answer->body));
}

boost::asio::awaitable<void> login(cli::LoginSubcommand self, ServiceEndpoints endpoints,
                                   korrin_uvq_client::Recorder events) {
  // Builds the client on the caller's executor and keeps it in this frame while the inner `login`
  // uses it by reference.
  auto client = quorveld_client::QuorveldClient::create(co_await boost::asio::this_coro::executor);
  LoginHost host;
  co_await login(std::move(self), std::move(endpoints), std::move(events), client, std::move(host));
}

}  // namespace quorveld::command::auth::login
