/*
 * Turns the login, bind, set-up and daemon information bodies into JSON text and back. The writers
 * fill a string through json::Writer, while the from_str readers dispatch to the read_json
 * overload of their type. A login body takes its own path: it is parsed once, tried as the legacy
 * form, then as the tagged one. A mechanism travels through this code as a position, which ties
 * together the name table, the order of the variant's alternatives and the cases that read
 * parameters.
 */
#include "api_bodies/bodies.hpp"

#include <array>

#include "base/debug_quote.hpp"
#include "base/format.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace quorveld {

namespace {

// The order must match the alternatives of NetrcTokenAddRequest and the cases in read_parameters:
// position 3 is "github-action", variant index 3 is GithubAction, and case 3 reads it. A mechanism
// inserted in the middle shifts all three.
constexpr std::array<std::string_view, 7> mechanism_names = {
    "aws", "buildkite", "gcp", "github-action", "gitlab-pipeline", "zephlar-token", "replit"};

constexpr std::string_view untagged_name = "NetrcTokenAddRequestWithBackwardsCompat";

// Writes the whole parameters object, braces included, so the caller only has to write the key
// before it.
void write_parameters(json::Writer& w, const NetrcTokenAddRequest& request) {
  using namespace login_request;
  w.begin_object();
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        // The branches must be `if constexpr`, because the lambda is compiled once per alternative
        // and each branch names fields that only its own type has. Aws matches no branch and so
        // writes {}; a new alternative with fields needs a branch of its own here.
        if constexpr (std::is_same_v<T, Buildkite>) {
          w.member("agent_endpoint", p.agent_endpoint.str());
          // expose() puts the secret into the output in clear, so the string to_json returns is as
          // sensitive as the token itself.
          w.member("agent_access_token", p.agent_access_token.expose());
          w.member("job_id", p.job_id);
        } else if constexpr (std::is_same_v<T, Gcp>) {
          w.member("zrn", p.zrn);
        } else if constexpr (std::is_same_v<T, GithubAction>) {
          w.member("id_token_url", p.id_token_url.str());
          w.member("id_token_token", p.id_token_token.expose());
        } else if constexpr (std::is_same_v<T, GitlabPipeline>) {
          w.member("jwt", p.jwt.expose());
        } else if constexpr (std::is_same_v<T, ZephlarToken>) {
          w.member("token", p.token.expose());
        } else if constexpr (std::is_same_v<T, Replit>) {
          w.member("zrn", p.zrn);
        }
      },
      request);
  w.end_object();
}

// A URL parameter: a string that parses as an absolute URL.
Url read_url(const json::Reader& r) {
  std::string text = r.read_string();
  auto url = Url::try_parse(text);
  // This relies on invalid_value throwing, since the next line dereferences url.
  if (!url) r.invalid_value("an absolute URL");
  return *url;
}

// Picks the struct to read by the mechanism's position in mechanism_names, then moves the fields
// into the matching alternative. The mechanism must be known before this is called, because the
// same key can mean different things: "zrn" is a plain string for Gcp and optional for Replit.
NetrcTokenAddRequest read_parameters(std::size_t mechanism, const json::Reader& params) {
  using namespace login_request;
  // Parameters are always an object, also for a mechanism that takes none.
  if (params.kind() != json::Kind::Object) params.invalid_type("a parameters object");
  // Filled by url_reader from inside read_struct. The cases that dereference it declare their URL
  // field as Required, so a missing key ends in an error before the dereference.
  std::optional<Url> url;
  auto url_reader = [&](const json::Reader& r) { url = read_url(r); };
  std::string text;
  std::string secret_text;
  switch (mechanism) {
    case 0: {
      json::read_struct(params, "Aws");
      return Aws{};
    }
    case 1: {
      std::string token, job;
      json::read_struct(params, "Buildkite", json::field_with("agent_endpoint", json::Presence::Required, url_reader),
                        json::field("agent_access_token", token), json::field("job_id", job));
      return Buildkite{*url, SecretString(std::move(token)), std::move(job)};
    }
    case 2:
      json::read_struct(params, "Gcp", json::field("zrn", text));
      return Gcp{std::move(text)};
    case 3:
      json::read_struct(params, "GithubAction", json::field_with("id_token_url", json::Presence::Required, url_reader),
                        json::field("id_token_token", secret_text));
      return GithubAction{*url, SecretString(std::move(secret_text))};
    case 4:
      json::read_struct(params, "GitlabPipeline", json::field("jwt", secret_text));
      return GitlabPipeline{SecretString(std::move(secret_text))};
    case 5:
      json::read_struct(params, "ZephlarToken", json::field("token", secret_text));
      return ZephlarToken{SecretString(std::move(secret_text))};
    // Stands for position 6, "replit", the last name in the table. A further mechanism needs its
    // own case, or its parameters would be read as Replit's.
    default: {
      std::optional<std::string> zrn;
      json::read_struct(params, "Replit", json::field("zrn", zrn));
      return Replit{std::move(zrn)};
    }
  }
}

// The mechanism: its exact name, or {"name": null}; its position only in the array shape.
std::size_t read_mechanism(const json::Reader& r, bool by_position) {
  if (r.kind() == json::Kind::Object) return json::read_unit_variant(r, mechanism_names);
  // With an object body, a number such as 1 is refused here; as the first element of an array it
  // goes on to read_variant_identifier.
  if (!by_position && r.kind() != json::Kind::String) r.invalid_type("variant identifier");
  return json::read_variant_identifier(r, mechanism_names);
}

// Accepts two shapes: the array [mechanism, parameters], where order decides the meaning, and an
// object with the two keys in either order.
NetrcTokenAddRequest read_tagged(const json::Reader& r) {
  if (r.kind() == json::Kind::Array) {
    std::optional<std::size_t> mechanism;
    std::optional<NetrcTokenAddRequest> request;
    r.for_each_element("tagged NetrcTokenAddRequest", [&](const json::Reader& element) {
      // What is already filled tells which element this is: the first sets mechanism, the second
      // is read with it, and a third is refused at once, so the reported length is 3 however long
      // the array is.
      if (!mechanism)
        mechanism = read_mechanism(element, /* by_position = */ true);
      else if (!request)
        request = read_parameters(*mechanism, element);
      else
        r.invalid_length(3, "tuple of 2 elements");
    });
    // Reached with request empty only for arrays of zero or one element; whether mechanism is set
    // tells the two apart.
    if (!request) r.invalid_length(mechanism ? 1 : 0, "tuple of 2 elements");
    return std::move(*request);
  }
  std::optional<std::size_t> mechanism;
  // Holds a reader instead of a parsed value, because "parameters" may come before "mechanism", as
  // in {"parameters": {"zrn": "x"}, "mechanism": "gcp"}.
  std::optional<json::Reader> parameters;
  r.for_each_member("tagged NetrcTokenAddRequest", [&](const json::Member& m) {
    if (m.key == "mechanism") {
      if (mechanism) m.duplicate_field();
      mechanism = read_mechanism(m.value, /* by_position = */ false);
    } else if (m.key == "parameters") {
      if (parameters) m.duplicate_field();
      parameters = m.value;  // read once the mechanism is known
    }
  });
  // Both checks must throw, as the return below dereferences the two optionals.
  if (!mechanism) r.missing_field("mechanism");
  if (!parameters) r.missing_field("parameters");
  return read_parameters(*mechanism, *parameters);
}

LegacyZephlarToken read_legacy(const json::Reader& r) {
  // read_struct takes arrays too, as the length check for DaemonInfoResponse shows. Without this
  // test an array could be taken for the legacy form before the tagged reader sees it.
  if (r.kind() != json::Kind::Object) r.invalid_type("struct LegacyZephlarToken");
  std::string token;
  json::read_struct(r, "LegacyZephlarToken", json::field("token", token));
  return LegacyZephlarToken{SecretString(std::move(token))};
}

// An explicit null gives no version, while text that does not parse is an error and not an absent
// version. A missing key is handled by the caller's Presence::Default.
std::optional<SemVer> read_version(const json::Reader& r) {
  if (r.is_null()) return std::nullopt;
  std::string text = r.read_string();
  auto version = SemVer::try_parse(text);
  if (!version) r.invalid_value("a semantic version");
  return version;
}

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; other characters pass unchanged. An
// empty list gives [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& item : items) {
    std::string q = "\"";
    for (char c : item) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    quoted.push_back(q + "\"");
  }
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

std::string optional_version(const std::optional<SemVer>& v) {
  return optional_form(v, [](const SemVer& version) { return version.str(); });
}

}  // namespace

std::string_view mechanism_name(const NetrcTokenAddRequest& request) { return mechanism_names[request.index()]; }

// For Gcp with zrn "x" the result is {"mechanism":"gcp","parameters":{"zrn":"x"}}, which
// read_tagged reads back.
std::string to_json(const NetrcTokenAddRequest& request) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("mechanism", mechanism_name(request));
  w.key("parameters");
  write_parameters(w, request);
  w.end_object();
  return out;
}

std::string to_json(const BindRequest& request) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("customer_name", request.customer_name);
  w.end_object();
  return out;
}

std::string to_json(const DaemonInfoResponse& info) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("supported_features", info.supported_features);
  w.member("enrolled_features", info.enrolled_features);
  // An absent version is written as null, so both keys are present in the output whatever the
  // daemon knows.
  auto version = [&](std::string_view key, const std::optional<SemVer>& v) {
    w.key(key);
    if (v)
      w.string(v->str());
    else
      w.null();
  };
  version("version", info.version);
  version("latest_version", info.latest_version);
  w.end_object();
  return out;
}

// The legacy form wins when both could match: since unknown keys are skipped, an object with a
// string "token" beside "mechanism" is read as legacy.
NetrcTokenAddRequestWithBackwardsCompat read_login_body(std::string_view text) {
  json::Parsed parsed(text);
  // Each attempt assigns only after its reader has returned, so a failed legacy attempt leaves
  // this empty for the tagged one. `parsed` has to outlive both attempts, as they read from its
  // root.
  std::optional<NetrcTokenAddRequestWithBackwardsCompat> result;
  json::read_untagged(
      parsed.root(), untagged_name, [&](const json::Reader& r) { result = read_legacy(r); },
      [&](const json::Reader& r) { result = read_tagged(r); });
  parsed.finish();
  // Relies on read_untagged throwing when neither form fits; otherwise result would be empty here.
  return std::move(*result);
}

void read_json(const json::Reader& r, BindRequest& out) {
  json::read_struct(r, "BindRequest", json::field("customer_name", out.customer_name));
}

void read_json(const json::Reader& r, SetupNLBRequest& out) {
  json::read_struct(r, "SetupNLBRequest", json::field("system", out.system));
}

void read_json(const json::Reader& r, DaemonInfoResponse& out) {
  auto version = [&](const json::Reader& v) { out.version = read_version(v); };
  auto latest = [&](const json::Reader& v) { out.latest_version = read_version(v); };
  // The array shape has every field: no element may be left out.
  if (r.kind() == json::Kind::Array && r.length_hint() < 4)
    r.invalid_length(r.length_hint(), "struct DaemonInfoResponse with 4 elements");
  // In the object shape every key may be missing, so {} reads as two empty lists and no versions.
  // The same defaults would fill a short array without complaint, hence the length check above.
  json::read_struct(r, "DaemonInfoResponse", json::field_or_default("supported_features", out.supported_features),
                    json::field_or_default("enrolled_features", out.enrolled_features),
                    json::field_with("version", json::Presence::Default, version),
                    json::field_with("latest_version", json::Presence::Default, latest));
}

BindRequest read_bind_request(std::string_view text) { return json::from_str<BindRequest>(text); }

SetupNLBRequest read_setup_nlb_request(std::string_view text) { return json::from_str<SetupNLBRequest>(text); }

DaemonInfoResponse read_daemon_info(std::string_view text) { return json::from_str<DaemonInfoResponse>(text); }

// The doubled braces are fmt's escape for literal ones.
std::string debug(const DaemonInfoResponse& info) {
  return fmt::format(
      "DaemonInfoResponse {{ supported_features: {}, enrolled_features: {}, version: {}, latest_version: {} }}",
      quoted_list(info.supported_features), quoted_list(info.enrolled_features), optional_version(info.version),
      optional_version(info.latest_version));
}

}  // namespace quorveld
