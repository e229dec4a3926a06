/*
 * Converts between a live mechanism, a tagged variant and JSON text on disk. For saving, from
 * picks the variant alternative, to_json writes it under its method name and write_to_state_file
 * replaces the file. For loading, read_from_state_file hands the text to parse, read_json finds
 * the tag, read_variant decodes the state that belongs to it and into_mechanism builds the object.
 * A name's position in kTags ties these steps together, and the file access runs through
 * spawn_blocking.
 */
#include "auth/state.hpp"

#include <sys/stat.h>

#include "auth/mechanism.hpp"
#include "base/atomic_file.hpp"
#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::auth");

namespace quorveld::auth {

namespace {

// The order must match AuthState::Variant, because value.index() is used as an index here. Gcp is
// at 2 in both, so tag() gives "Gcp" and read_variant decodes it in case 2. An alternative
// inserted in the middle shifts the case labels and the two constants below.
constexpr std::string_view kTags[] = {"Aws", "Buildkite", "Gcp", "GitHubAction", "StaticToken", "Replit",
                                      "LoggedOut", "Unknown"};
// Positions of the two names that to_json writes without a state.
constexpr std::size_t kLoggedOut = 6;
constexpr std::size_t kUnknown = 7;

Url read_url(const json::Reader& r) {
  std::string_view text = r.read_str();
  auto url = Url::try_parse(text);
  // The error quotes the refused text, so a bad address can be recognised in the message.
  if (!url) throw json::custom_error(fmt::format("invalid value: string {}, expected an absolute URL", debug_quoted(text)));
  return std::move(*url);
}

SecretString read_secret(const json::Reader& r) {
  std::string text = r.read_string();
  SecretString secret(std::move(text));
  // A short string's characters can survive in the source of a move, hence the wipe after the
  // secret has been built.
  secret_wipe(text);
  return secret;
}

// Decodes the state once the tag is known. LoggedOut and Unknown accept a state that is absent or
// null, while the other tags need one: {"method":"LoggedOut"} is read, but {"method":"Aws"} fails
// with the missing field `state`.
AuthState::Variant read_variant(std::size_t tag, const std::optional<json::Reader>& state) {
  if (tag == kLoggedOut || tag == kUnknown) {
    if (state && !state->is_null()) state->invalid_type("unit variant");
    if (tag == kLoggedOut) return AuthState::LoggedOut{};
    return AuthState::Unknown{};
  }
  if (!state) throw json::custom_error("missing field `state`");
  const json::Reader& r = *state;
  switch (tag) {
    case 0:
      json::read_struct(r, "struct variant AuthState::Aws", std::span<const json::FieldRef>());
      return AuthState::Aws{};
    case 1: {
      // These start out empty because the values arrive through the callbacks. Both fields are
      // marked Required, and the dereferences in the return rely on read_struct throwing when one
      // is missing.
      std::optional<Url> endpoint;
      std::optional<SecretString> token;
      std::string job_id;
      auto url = [&](const json::Reader& v) { endpoint = read_url(v); };
      auto secret = [&](const json::Reader& v) { token = read_secret(v); };
      json::read_struct(r, "struct variant AuthState::Buildkite",
                        json::field_with("agent_endpoint", json::Presence::Required, url),
                        json::field_with("agent_access_token", json::Presence::Required, secret),
                        json::field("job_id", job_id));
      return AuthState::Buildkite{std::move(*endpoint), std::move(*token), std::move(job_id)};
    }
    case 2: {
      AuthState::Gcp gcp;
      json::read_struct(r, "struct variant AuthState::Gcp", json::field("zrn", gcp.zrn));
      return gcp;
    }
    case 3: {
      std::optional<Url> url_value;
      std::optional<SecretString> token;
      auto url = [&](const json::Reader& v) { url_value = read_url(v); };
      auto secret = [&](const json::Reader& v) { token = read_secret(v); };
      json::read_struct(r, "struct variant AuthState::GitHubAction",
                        json::field_with("id_token_url", json::Presence::Required, url),
                        json::field_with("id_token_token", json::Presence::Required, secret));
      return AuthState::GitHubAction{std::move(*url_value), std::move(*token)};
    }
    case 4:
      json::read_struct(r, "struct variant AuthState::StaticToken", std::span<const json::FieldRef>());
      return AuthState::StaticToken{};
    case 5: {
      AuthState::Replit replit;
      json::read_struct(r, "struct variant AuthState::Replit", json::field("zrn", replit.zrn));
      return replit;
    }
  }
  // Not reached for a position in kTags: 0 to 5 return from the switch and 6 and 7 return before
  // it.
  throw json::custom_error("unknown variant");
}

}  // namespace

// Accepts two forms of the same value: ["Gcp", {"zrn": "x"}] reads like {"method": "Gcp", "state":
// {"zrn": "x"}}. Both only collect the tag and the state; read_variant does the decoding at the
// end.
void read_json(const json::Reader& r, AuthState& out) {
  std::optional<std::size_t> tag;
  std::optional<json::Reader> state;
  if (r.kind() == json::Kind::Array) {
    std::size_t n = 0;
    r.for_each_element("adjacently tagged enum AuthState", [&](const json::Reader& element) {
      // The position decides the meaning: the tag comes first, then the state. A third element is
      // reported with length 3. An array holding just the tag passes here, and read_variant
      // decides whether the state may be missing.
      if (n == 0) tag = json::read_unit_variant(element, kTags);
      else if (n == 1) state = element;
      else element.invalid_length(n + 1, "adjacently tagged enum AuthState");
      ++n;
    });
    if (!tag) r.invalid_length(0, "adjacently tagged enum AuthState");
  } else {
    r.for_each_member("adjacently tagged enum AuthState", [&](const json::Member& m) {
      if (m.key == "method") {
        // A repeated key is an error, so neither the first nor the last value wins silently.
        if (tag) m.duplicate_field();
        tag = json::read_unit_variant(m.value, kTags);
      } else if (m.key == "state") {
        if (state) m.duplicate_field();
        // The state may come before the method, when its type is not yet known, so it is buffered
        // and decoded after the loop.
        state = m.value.buffered();
      }
    });
    if (!tag) r.missing_field("method");
  }
  out.value = read_variant(*tag, state);
}

AuthState AuthState::parse(std::string_view text) { return json::from_str<AuthState>(text); }

std::string AuthState::tag() const { return std::string(kTags[value.index()]); }

// Writes the object form that read_json takes. Tokens are written through expose(), so the
// returned plain string needs the same care as the tokens themselves.
std::string AuthState::to_json() const {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.member("method", kTags[value.index()]);
  std::visit(
      [&w](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // This return leaves only the visitor, so the outer object is still closed below.
        // LoggedOut comes out with "method" as its single member.
        if constexpr (std::is_same_v<S, LoggedOut> || std::is_same_v<S, Unknown>) {
          return;
        } else {
          // Aws and StaticToken match none of the branches below and get an empty object. It must
          // be written all the same, because read_variant refuses these tags without a state.
          w.key("state");
          w.begin_object();
          if constexpr (std::is_same_v<S, Buildkite>) {
            w.member("agent_endpoint", s.agent_endpoint.str());
            w.member("agent_access_token", s.agent_access_token.expose());
            w.member("job_id", s.job_id);
          } else if constexpr (std::is_same_v<S, Gcp>) {
            w.member("zrn", s.zrn);
          } else if constexpr (std::is_same_v<S, GitHubAction>) {
            w.member("id_token_url", s.id_token_url.str());
            w.member("id_token_token", s.id_token_token.expose());
          } else if constexpr (std::is_same_v<S, Replit>) {
            w.member("zrn", s.zrn);
          }
          w.end_object();
        }
      },
      value);
  w.end_object();
  return out;
}

std::filesystem::path AuthState::state_file() { return std::filesystem::path(service_token::kStateDirectory) / "auth_state.json"; }

// Inside this function the plain names Buildkite, StaticToken, LoggedOut and Unknown mean the
// AuthState alternatives, and those with auth:: mean the mechanism classes.
AuthState AuthState::from(const AuthMechanism& mechanism) {
  AuthState state;
  // Each mechanism type needs its own branch, as value otherwise keeps its default, the first
  // alternative Aws.
  std::visit(
      [&state](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, AwsAuth>) state.value = Aws{};
        else if constexpr (std::is_same_v<M, auth::Buildkite>)
          state.value = Buildkite{m.agent_endpoint(), m.agent_access_token(), m.job_id()};
        else if constexpr (std::is_same_v<M, GcpAuth>) state.value = Gcp{m.zrn()};
        else if constexpr (std::is_same_v<M, GithubAction>)
          state.value = GitHubAction{m.id_token_url(), m.id_token_token()};
        else if constexpr (std::is_same_v<M, auth::LoggedOut>) state.value = LoggedOut{};
        else if constexpr (std::is_same_v<M, auth::StaticToken>) state.value = StaticToken{};
        else if constexpr (std::is_same_v<M, auth::Unknown>) state.value = Unknown{};
        else if constexpr (std::is_same_v<M, ReplitAuth>) state.value = Replit{m.zrn()};
      },
      mechanism.get());
  return state;
}

boost::asio::awaitable<void> AuthState::write_to_state_file(std::filesystem::path path) const {
  auto span = QV_INFO_SPAN("write_to_state_file");
  SecretString text(to_json());
  // The file holds CI request tokens: never readable by others, also when an older
  // version left it wider, and never torn by a crash.
  auto write = [path, text] {
    replace_file(path, text.expose(),
                 ReplaceOptions{.sibling = sibling_with_extension(path, "tmp"), .mode = 0600, .sync = true});
  };
  // Writing with sync can take a while, so it is kept off the thread that runs the coroutine. The
  // closure owns copies of the path and the text.
  co_await runtime::spawn_blocking(std::move(write));
}

boost::asio::awaitable<std::optional<AuthState>> AuthState::read_from_state_file(std::filesystem::path path) {
  auto span = QV_INFO_SPAN("read_from_state_file");
  auto read = [path]() -> std::optional<AuthState> {
    struct stat st;
    // Any failure of stat counts as having no saved state. Once stat has succeeded, a failure to
    // read the file is thrown instead.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    SecretString text;
    try {
      text = SecretString(read_file(path));
      if (!is_valid_utf8(text.expose())) throw report("stream did not contain valid UTF-8");
    } catch (Report& e) {
      e.context(fmt::format("reading state from state file {}", path.native()));
      throw;
    }
    // Stands outside the try block, so a JSON error reaches the caller without the path added
    // above.
    return parse(text.expose());
  };
  std::optional<AuthState> state = co_await runtime::spawn_blocking(std::move(read));
  co_return state;
}

// Rebuilds a mechanism from its saved parameters. Aws, Gcp and Replit are given the StateFile
// intent, while the constructors of Buildkite and GithubAction take none. events is a reference,
// so the recorder must outlive the awaits.
boost::asio::awaitable<std::optional<AuthMechanism>> AuthState::into_mechanism(
    EndpointsHandle endpoints, const korrin_uvq_client::Recorder& events, std::filesystem::path token_path) const {
  auto span = QV_INFO_SPAN("into_mechanism");
  // Works on a copy, so the alternative being read stays valid across the awaits even if this
  // object is changed or destroyed meanwhile.
  const Variant state = value;
  if (std::holds_alternative<Aws>(state))
    co_return AuthMechanism(co_await AwsAuth::create(endpoints, events, AuthIntent::StateFile));
  if (const auto* s = std::get_if<Buildkite>(&state))
    co_return AuthMechanism(auth::Buildkite(events, endpoints, s->agent_endpoint, s->agent_access_token, s->job_id));
  if (const auto* s = std::get_if<Gcp>(&state))
    co_return AuthMechanism(GcpAuth(s->zrn, endpoints, events, AuthIntent::StateFile));
  if (const auto* s = std::get_if<GitHubAction>(&state))
    co_return AuthMechanism(GithubAction(events, endpoints, s->id_token_url, s->id_token_token));
  if (const auto* s = std::get_if<Replit>(&state))
    co_return AuthMechanism(ReplitAuth(s->zrn, endpoints, events, AuthIntent::StateFile));
  if (std::holds_alternative<LoggedOut>(state)) co_return AuthMechanism(auth::LoggedOut{});
  // The state does not hold the static token, so it is read from token_path. An unreadable file,
  // an absent token and a token of the wrong shape each give no mechanism instead of an exception.
  if (std::holds_alternative<StaticToken>(state)) {
    std::optional<SecretString> token;
    try {
      auto read_token = [token_path] { return service_token::current_zephlar_token(token_path); };
      token = co_await runtime::spawn_blocking(std::move(read_token));
    } catch (const Report&) {
      co_return std::nullopt;
    }
    if (!token) co_return std::nullopt;
    auto made = auth::StaticToken::create(endpoints, token->expose());
    if (!made) {
      QV_WARN("Failed to create StaticToken auth mechanism:", field("e", made.error().debug()));
      co_return std::nullopt;
    }
    co_return AuthMechanism(std::move(*made));
  }
  // Only Unknown gets this far, as the branches above return for each of the other alternatives.
  // try_new reads the token file itself.
  auto made = co_await auth::Unknown::try_new(endpoints, token_path);
  if (!made) {
    QV_WARN("Failed to create Unknown auth mechanism", field("e", made.error().debug()));
    co_return std::nullopt;
  }
  co_return AuthMechanism(std::move(*made));
}

}  // namespace quorveld::auth
