/*
 * Finds AWS credentials by asking a chain of sources in turn: environment, profile files, web
 * identity, container endpoint and instance metadata. The first source that yields credentials
 * ends the search. The others return nothing and may leave a reason in `why`, from which
 * default_credentials builds the final error. Region lookup shares the profile and metadata
 * helpers but has its own shorter order. Buffers that held secrets are wiped once their values
 * have been copied out.
 */
#include "auth/aws_credentials.hpp"

#include <cstdlib>
#include <vector>

#include "auth/http.hpp"
#include "base/ascii.hpp"
#include "base/atomic_file.hpp"
#include "base/report.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "json/read.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::auth::aws");

namespace quorveld::auth::aws {

namespace {

using namespace std::chrono_literals;

// The instance metadata service answers within milliseconds where it exists; elsewhere
// the start-up attempt would wait on it several times.
constexpr auto kImdsTimeout = 1s;
constexpr auto kContainerTimeout = 2s;
constexpr auto kStsTimeout = 10s;

// An empty variable counts as unset, so AWS_PROFILE="" still selects "default" and AWS_REGION=""
// falls through to the next source.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The override is used as given, without joining it to HOME. With neither variable set there is no
// path, which read_optional_file treats like a missing file.
std::optional<std::filesystem::path> home_file(const char* override_var, const char* relative) {
  if (auto path = env(override_var)) return std::filesystem::path(*path);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / relative;
  return std::nullopt;
}

std::string trim(std::string_view text) {
  std::size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  // The last kept position is inclusive, hence the + 1 below: for "  ab " b is 2 and e is 3, which
  // gives length 2.
  std::size_t e = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(b, e - b + 1));
}

// An unreadable file counts as an absent one, so a permission problem in a profile file lets the
// search go on to the next source.
std::optional<std::string> read_optional_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  try {
    return read_file_if_exists(*path);
  } catch (const Report&) {
    return std::nullopt;
  }
}

std::string profile_name() { return env("AWS_PROFILE").value_or("default"); }

// The profile's keys: the config file's section, overridden by the credentials file's.
std::map<std::string, std::string> profile_keys() {
  const std::string profile = profile_name();
  std::map<std::string, std::string> keys;
  if (auto text = read_optional_file(home_file("AWS_CONFIG_FILE", ".aws/config"))) {
    IniSections sections = parse_ini(*text);
    // The config file prefixes named profiles, as in [profile dev], but writes the default one as
    // [default]. The credentials file uses the bare name for both, so its lookup below needs no
    // prefix.
    auto it = sections.find(profile == "default" ? "default" : "profile " + profile);
    // [profile default] is used only when there is no [default] section; the two are not merged.
    if (it == sections.end() && profile == "default") it = sections.find("profile default");
    if (it != sections.end()) keys = it->second;
    secret_wipe(*text);
  }
  if (auto text = read_optional_file(home_file("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials"))) {
    IniSections sections = parse_ini(*text);
    // Merged key by key, so a region from the config file survives when the credentials file only
    // holds the keys.
    if (auto it = sections.find(profile); it != sections.end())
      for (auto& [k, v] : it->second) keys[k] = v;
    secret_wipe(*text);
  }
  return keys;
}

std::optional<Credentials> from_environment() {
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  // Half a pair counts as nothing, and the search moves on to the profile. The session token is
  // optional, since long-term keys have none.
  if (!id || !secret) return std::nullopt;
  Credentials c{*id, SecretString(std::move(*secret)), std::nullopt};
  if (auto token = env("AWS_SESSION_TOKEN")) c.session_token = SecretString(std::move(*token));
  return c;
}

// Static keys win even if the profile also names a role. `why` is set only for a profile that
// relies on an unsupported method; otherwise it stays empty and default_credentials supplies the
// wording.
std::optional<Credentials> from_profile(std::string& why) {
  auto keys = profile_keys();
  auto id = keys.find("aws_access_key_id");
  auto secret = keys.find("aws_secret_access_key");
  std::optional<Credentials> out;
  if (id != keys.end() && secret != keys.end()) {
    out = Credentials{id->second, SecretString(secret->second), std::nullopt};
    if (auto token = keys.find("aws_session_token"); token != keys.end()) out->session_token = SecretString(token->second);
  } else if (keys.contains("role_arn") || keys.contains("credential_process") || keys.contains("sso_session") ||
             keys.contains("sso_start_url")) {
    why = fmt::format("profile `{}` needs role chaining, credential_process or SSO, which are not supported",
                      profile_name());
  }
  // Has to come after `out` has taken its copies, as this clears the strings that id and secret
  // point to.
  for (auto& [k, v] : keys) secret_wipe(v);
  return out;
}

// Decodes in a single pass, so the output is not decoded again: "&amp;lt;" becomes "&lt;" and not
// "<". An ampersand that starts none of the five entities, such as one in a numeric reference, is
// kept as it is.
std::string xml_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool matched = false;
    for (auto [entity, c] : kEntities) {
      if (text.substr(i).starts_with(entity)) {
        out.push_back(c);
        // One less than the entity's length, because the loop's own ++i takes the last step: for
        // "&lt;" it adds 3, then 1.
        i += entity.size() - 1;
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back('&');
  }
  return out;
}

// The text of the first <tag>...</tag> inside `xml`.
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag) {
  // Matches the bare tag only; an opening tag with attributes is not found.
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  std::size_t b = xml.find(open);
  if (b == std::string_view::npos) return std::nullopt;
  b += open.size();
  // The search starts after the opening tag, so an earlier closing tag cannot give a negative
  // length.
  std::size_t e = xml.find(close, b);
  if (e == std::string_view::npos) return std::nullopt;
  return xml_decode(trim(xml.substr(b, e - b)));
}

// Percent-encodes each byte outside the unreserved set, so "a b/c" becomes "a%20b%2Fc". A plus
// sign must be encoded too, as form decoding would turn a bare one into a space.
std::string form_encode(std::string_view text) {
  std::string out;
  // The unsigned type matters: a negative char is not a valid argument for std::isalnum and would
  // not format as two hex digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Returning nothing with an empty `why` means that this source is not configured; with a text it
// means that it was tried and failed. `why` is a reference held across suspensions, so the caller
// must keep it alive until the coroutine ends, which default_credentials does by awaiting at once.
boost::asio::awaitable<std::optional<Credentials>> from_web_identity(std::string region, std::string& why) {
  auto token_file = env("AWS_WEB_IDENTITY_TOKEN_FILE");
  auto role_arn = env("AWS_ROLE_ARN");
  if (!token_file || !role_arn) co_return std::nullopt;
  std::filesystem::path path(*token_file);
  std::optional<SecretString> token;
  try {
    // The lambda carries its own copy of the path to the blocking task.
    auto read = [path] { return read_file(path); };
    token = SecretString(co_await runtime::spawn_blocking(std::move(read)));
  } catch (const Report& e) {
    why = fmt::format("web identity token: {}", e.one_line());
    co_return std::nullopt;
  }
  std::string session = env("AWS_ROLE_SESSION_NAME").value_or("quorveld");
  std::string endpoint = env("AWS_ENDPOINT_URL_STS").value_or(fmt::format("https://{}/", sts_host(region)));
  auto base = Url::try_parse(endpoint);
  if (!base) {
    why = "AWS_ENDPOINT_URL_STS is not an absolute URL";
    co_return std::nullopt;
  }
  http::Request request;
  request.method = "POST";
  request.url = base->str();
  request.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  request.headers.set("User-Agent", detail::user_agent());
  // This STS action needs no AWS signature, since the web identity token is the proof. The token
  // is trimmed because a token file may end in a newline, which would otherwise be encoded into
  // the value.
  request.body = fmt::format(
      "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn={}&RoleSessionName={}&WebIdentityToken={}",
      form_encode(*role_arn), form_encode(session), form_encode(trim(token->expose())));
  request.timeout = kStsTimeout;
  auto answer = co_await detail::send(std::move(request));
  if (!answer) {
    why = fmt::format("STS: {}", answer.error().message);
    co_return std::nullopt;
  }
  if (answer->status != 200) {
    why = fmt::format("STS: {}", detail::status_error(answer->status, base->str()));
    co_return std::nullopt;
  }
  try {
    Credentials c = parse_assume_role_response(answer->body);
    // The answer holds the new secret key and session token in clear, so it is wiped on both the
    // success and the error path.
    secret_wipe(answer->body);
    co_return c;
  } catch (const Report& e) {
    secret_wipe(answer->body);
    why = fmt::format("STS: {}", e.one_line());
    co_return std::nullopt;
  }
}

// A full URI may only name a local or container address, or use https: anything else
// would hand the authorization token to whoever the variable points at.
bool allowed_container_url(const Url& url) {
  if (url.scheme() == "https") return true;
  if (url.scheme() != "http") return false;
  std::string_view host = url.host();
  return host == "127.0.0.1" || host.starts_with("127.") || host == "localhost" || host == "[::1]" ||
         host == "169.254.170.2" || host == "169.254.170.23" || host == "[fd00:ec2::23]";
}

boost::asio::awaitable<std::optional<Credentials>> from_container(std::string& why) {
  std::optional<Url> url;
  if (auto relative = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url = Url::try_parse(fmt::format("http://169.254.170.2{}", *relative));
  } else if (auto full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    url = Url::try_parse(*full);
    if (url && !allowed_container_url(*url)) {
      why = "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a loopback or container host";
      co_return std::nullopt;
    }
  } else {
    co_return std::nullopt;
  }
  if (!url) {
    why = "container credentials URI does not parse";
    co_return std::nullopt;
  }
  http::Request request;
  request.url = url->str();
  request.headers.set("Accept", "application/json");
  request.headers.set("User-Agent", detail::user_agent());
  std::optional<std::string> authorization = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  // The file takes precedence over the variable and is read on each call, so a replaced token is
  // picked up. If it cannot be read this source fails; the variable is not used as a fallback.
  if (auto file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    std::filesystem::path path(*file);
    try {
      auto read = [path] { return read_file(path); };
      authorization = trim(co_await runtime::spawn_blocking(std::move(read)));
    } catch (const Report& e) {
      why = fmt::format("container authorization token: {}", e.one_line());
      co_return std::nullopt;
    }
  }
  if (authorization) {
    request.headers.set("Authorization", *authorization);
    // The header has its value by now, so the local copy can be cleared.
    secret_wipe(*authorization);
  }
  request.timeout = kContainerTimeout;
  auto answer = co_await detail::send(std::move(request));
  if (!answer) {
    why = fmt::format("container endpoint: {}", answer.error().message);
    co_return std::nullopt;
  }
  if (answer->status != 200) {
    why = fmt::format("container endpoint: {}", detail::status_error(answer->status, url->str()));
    co_return std::nullopt;
  }
  try {
    Credentials c = parse_credentials_json(answer->body);
    secret_wipe(answer->body);
    co_return c;
  } catch (const Report& e) {
    secret_wipe(answer->body);
    why = fmt::format("container endpoint: {}", e.one_line());
    co_return std::nullopt;
  }
}

// Only "true" in any letter case disables the service; a value such as "1" does not.
bool imds_disabled() {
  auto value = env("AWS_EC2_METADATA_DISABLED");
  if (!value) return false;
  return ascii_lowercase(*value) == "true";
}

// Trailing slashes are dropped because the paths appended later start with one.
std::string imds_base() {
  std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// GET `path` on the instance metadata service with a fresh IMDSv2 session token.
boost::asio::awaitable<std::optional<std::string>> imds_get(std::string path, std::string& why) {
  // Each call makes two requests, a PUT for the session token and a GET that presents it, each
  // with kImdsTimeout. If the PUT fails the GET is not attempted.
  const std::string base = imds_base();
  http::Request put;
  put.method = "PUT";
  put.url = base + "/latest/api/token";
  put.headers.set("x-aws-ec2-metadata-token-ttl-seconds", "21600");
  put.headers.set("User-Agent", detail::user_agent());
  put.timeout = kImdsTimeout;
  auto token = co_await detail::send(std::move(put));
  if (!token || token->status != 200) {
    why = token ? fmt::format("instance metadata: {}", detail::status_error(token->status, base + "/latest/api/token"))
                : fmt::format("instance metadata: {}", token.error().message);
    co_return std::nullopt;
  }
  SecretString session(std::move(token->body));
  http::Request get;
  get.url = base + path;
  get.headers.set("x-aws-ec2-metadata-token", session.expose());
  get.headers.set("User-Agent", detail::user_agent());
  get.timeout = kImdsTimeout;
  auto answer = co_await detail::send(std::move(get));
  if (!answer || answer->status != 200) {
    why = answer ? fmt::format("instance metadata: {}", detail::status_error(answer->status, base + path))
                 : fmt::format("instance metadata: {}", answer.error().message);
    co_return std::nullopt;
  }
  co_return std::move(answer->body);
}

// The first lookup lists the role, the second fetches that role's credentials. With two requests
// per lookup, the waiting limits add up to 4 × 1 s.
boost::asio::awaitable<std::optional<Credentials>> from_instance_metadata(std::string& why) {
  // Leaves `why` empty, which default_credentials reports as "disabled"; the other failures here
  // come with a text.
  if (imds_disabled()) co_return std::nullopt;
  auto roles = co_await imds_get("/latest/meta-data/iam/security-credentials/", why);
  if (!roles) co_return std::nullopt;
  // Takes the first line only: "role-a\nrole-b" gives "role-a". Without a newline find returns
  // npos, and substr then keeps the whole text.
  std::string role = trim(std::string_view(*roles).substr(0, roles->find('\n')));
  if (role.empty()) {
    why = "instance metadata: the instance has no role";
    co_return std::nullopt;
  }
  auto body = co_await imds_get(fmt::format("/latest/meta-data/iam/security-credentials/{}", role), why);
  if (!body) co_return std::nullopt;
  try {
    Credentials c = parse_credentials_json(*body);
    secret_wipe(*body);
    co_return c;
  } catch (const Report& e) {
    secret_wipe(*body);
    why = fmt::format("instance metadata: {}", e.one_line());
    co_return std::nullopt;
  }
}

// The fields are optional so that parse_credentials_json can report missing ones itself. The
// destructor wipes the two secret fields on every way out, including a failed parse.
struct CredentialsJson {
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> token;
  ~CredentialsJson() {
    secret_wipe(secret_access_key);
    secret_wipe(token);
  }
};

void read_json(const json::Reader& r, CredentialsJson& out) {
  json::read_struct(r, "Credentials", json::field("AccessKeyId", out.access_key_id),
                    json::field("SecretAccessKey", out.secret_access_key), json::field("Token", out.token));
}

}  // namespace

// Reads the AWS flavour of INI. Blank lines, comments, keys before the first section and lines
// without "=" are skipped, so malformed input loses lines but raises no error. A repeated key
// keeps its last value, and a repeated section adds to the first.
IniSections parse_ini(std::string_view text) {
  IniSections sections;
  std::string current;
  bool in_section = false;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string line = trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      if (close == std::string::npos) {
        // After a broken header the following keys are dropped; otherwise they would land in the
        // previous profile.
        in_section = false;
        continue;
      }
      current = trim(std::string_view(line).substr(1, close - 1));
      in_section = true;
      // Creates the section even if no keys follow, so a lookup finds it as empty and not as
      // missing.
      sections[current];
      continue;
    }
    // Splits at the first "=", so a value may contain more of them: "k=a=b" gives "a=b".
    std::size_t eq = line.find('=');
    if (!in_section || eq == std::string::npos) continue;
    // Keys are lowercased because the lookups use lowercase names; section names keep their case.
    std::string key = ascii_lowercase(trim(std::string_view(line).substr(0, eq)));
    sections[current][key] = trim(std::string_view(line).substr(eq + 1));
    secret_wipe(line);
  }
  return sections;
}

Credentials parse_assume_role_response(std::string_view xml) {
  auto id = xml_text(xml, "AccessKeyId");
  auto secret = xml_text(xml, "SecretAccessKey");
  auto token = xml_text(xml, "SessionToken");
  // All three are required here, since STS issues temporary credentials that do not work without
  // their session token.
  if (!id || !secret || !token) throw report("the AssumeRoleWithWebIdentity answer holds no credentials");
  return Credentials{*id, SecretString(std::move(*secret)), SecretString(std::move(*token))};
}

// Shared by the container endpoint and the instance metadata service. The id and secret are
// required, the token is optional. Values are copied out of `parsed`, whose destructor then wipes
// the originals.
Credentials parse_credentials_json(std::string_view body) {
  auto parsed = json::from_str<CredentialsJson>(body);
  if (!parsed.access_key_id || !parsed.secret_access_key) throw report("the answer holds no credentials");
  Credentials c{*parsed.access_key_id, SecretString(*parsed.secret_access_key), std::nullopt};
  if (parsed.token) c.session_token = SecretString(*parsed.token);
  return c;
}

// Order is priority: the first source with credentials ends the search, and later ones are not
// contacted. Throws a Report listing the collected reasons if none has any.
boost::asio::awaitable<Credentials> default_credentials(std::string region) {
  if (auto c = from_environment()) co_return std::move(*c);
  std::vector<std::string> reasons{"environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not both set"};
  std::string why;
  // Captures `why` by reference, which works because the coroutine awaits the task before it reads
  // or clears the string.
  auto find_profile = [&why] { return from_profile(why); };
  auto profile = co_await runtime::spawn_blocking(std::move(find_profile));
  if (profile) co_return std::move(*profile);
  reasons.push_back(why.empty() ? fmt::format("profile `{}`: no static credentials", profile_name()) : why);
  why.clear();
  if (auto c = co_await from_web_identity(region, why)) co_return std::move(*c);
  // Sources that are not configured leave `why` empty and are left out of the error. It is cleared
  // before each attempt so that one source's reason is not reported for the next.
  if (!why.empty()) reasons.push_back(why);
  why.clear();
  if (auto c = co_await from_container(why)) co_return std::move(*c);
  if (!why.empty()) reasons.push_back(why);
  why.clear();
  if (auto c = co_await from_instance_metadata(why)) co_return std::move(*c);
  reasons.push_back(why.empty() ? std::string("instance metadata: disabled") : why);
  throw report("no providers in chain provided credentials ({})", fmt::join(reasons, "; "));
}

// Tries AWS_REGION, AWS_DEFAULT_REGION, the profile's region and then instance metadata. Nothing
// found is an empty result and not an error, so the caller can choose a fallback.
boost::asio::awaitable<std::optional<std::string>> default_region() {
  if (auto region = env("AWS_REGION")) co_return region;
  if (auto region = env("AWS_DEFAULT_REGION")) co_return region;
  auto read_profile = [] { return profile_keys(); };
  auto keys = co_await runtime::spawn_blocking(std::move(read_profile));
  if (auto it = keys.find("region"); it != keys.end() && !it->second.empty()) co_return it->second;
  // Checked here because imds_get does not look at the switch itself.
  if (imds_disabled()) co_return std::nullopt;
  // Only needed to call imds_get; the reason is dropped, as a missing region is not a failure
  // here.
  std::string why;
  auto region = co_await imds_get("/latest/meta-data/placement/region", why);
  if (!region) co_return std::nullopt;
  std::string trimmed = trim(*region);
  if (trimmed.empty()) co_return std::nullopt;
  co_return trimmed;
}

}  // namespace quorveld::auth::aws
