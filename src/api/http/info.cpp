// GET /info: the running version, the newest published version the daemon knows of, and
// the optional Nix features the installation is enrolled in.
#include <vector>

#include "api/http/routes.hpp"
#include "api_bodies/bodies.hpp"
#include "base/semver.hpp"
#include "cli/program.hpp"
#include "json/value.hpp"
#include "nix_conf/contents.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"
#include "version_check/version_check.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

InfoOptions parse_info_options(std::string_view query) {
  InfoOptions out;
  bool seen = false;
  for (auto& [key, value] : parse_query(query)) {
    if (key != "fresh") continue;
    if (seen) throw Report("duplicate field `fresh`");
    seen = true;
    if (value == "true") {
      out.fresh = true;
    } else if (value == "false") {
      out.fresh = false;
    } else {
      throw report("fresh: provided string was not `true` or `false`");
    }
  }
  return out;
}

namespace {

// "v1.2.3" and "1.2.3" name the same version; anything else that is no version is none.
std::optional<SemVer> parse_version(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view v = *text;
  if (v.starts_with('v')) v.remove_prefix(1);
  return SemVer::try_parse(v);
}

// The builder feature's payload: an object whose "state" is "allowed" or "enabled".
bool builder_enabled(const json::Value& payload) {
  const auto* object = payload.as_object();
  if (object == nullptr) return false;
  auto it = object->find("state");
  if (it == object->end()) return false;
  const auto* state = it->second.as_string();
  return state != nullptr && (*state == "allowed" || *state == "enabled");
}

// The state by reference: the router's, which outlives the request, and the handler
// awaits this at once.
boost::asio::awaitable<Response> get_info(const UdsServerState& state, InfoOptions opts) {
  QV_DEBUG("client requested server info");
  std::optional<std::string> latest;
  if (opts.fresh) {
    latest = co_await state.version_check->get_fresh_version();
  } else {
    latest = state.version_check->get_version();
  }
  DaemonInfoResponse info;
  info.latest_version = parse_version(latest);
  info.version = SemVer::parse(program_version);
  info.enrolled_features.emplace_back("lazy-trees");
  if (auto payload = co_await state.recorder.get_feature_payload<json::Value>("parallel-eval-max-cores")) {
    auto cores = nix_conf::decode_parallel_eval_cores(*payload);
    if (cores && cores->max_cores != 0) info.enrolled_features.emplace_back("parallel-evaluation");
  }
  if (auto payload = co_await state.recorder.get_feature_payload<json::Value>("provenance")) {
    auto provenance = nix_conf::decode_provenance(*payload);
    if (provenance && provenance->enabled) info.enrolled_features.emplace_back("provenance");
  }
  if (auto payload = co_await state.recorder.get_feature_payload<json::Value>("native-linux-builder")) {
    if (builder_enabled(*payload)) info.enrolled_features.emplace_back("native-linux-builder");
  }
  co_return Response::json(to_json(info));
}

}  // namespace

// GET /info
boost::asio::awaitable<Response> handle_get_info(Call& call, InfoOptions opts) {
  co_return co_await tracing::instrumented(
      get_info(call.state, opts),
      QV_SPAN(tracing::Level::Info, "handle_get_info",
              field("opts", std::string_view(opts.fresh ? "InfoOptions { fresh: true }" : "InfoOptions { fresh: false }"))));
}

}  // namespace quorveld::api::http
