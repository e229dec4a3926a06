/*
 * Answers a request to set up the builder: it reads the feature flag, records the attempt, refuses
 * when the flag or the platform rules it out, and otherwise fetches the guest image and returns
 * its paths as JSON. Refusals and reported fetch failures become 400 answers in plain text. The
 * fetch is a function held in the context, so the handler does not depend on how the image is
 * obtained; the default one fills in the options and calls fetch_guest_ref.
 */
#include "linux_builder/setup.hpp"

#include "service_token/token_file.hpp"
#include "base/report.hpp"
#include "json/value.hpp"
#include "linux_builder/flag.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::linux_builder {

std::string not_available_text() {
  return fmt::format("The Native Linux Builder is not currently available. Contact {} for more information.",
                     support_email);
}

namespace {

SetupAnswer plain(int status, std::string body) { return {status, "text/plain; charset=utf-8", std::move(body)}; }

json::Value::Object setup_properties(bool enabled, bool is_macos, const std::string& system) {
  return {{"native_linux_builder_enabled", json::Value(enabled)},
          {"is_macos", json::Value(is_macos)},
          {"target_system", json::Value(system)}};
}

boost::asio::awaitable<SetupAnswer> setup_in_span(SetupNLBRequest request, SetupContext context) {
  auto config = co_await context.recorder.get_feature_payload<BuilderConfig>(std::string(feature_flag));
  // A missing payload counts as not enabled, and config is tested before its state is read.
  // Allowed and Enabled have the same effect here.
  bool enabled = config && (config->state == ExternalBuildersState::Allowed || config->state == ExternalBuildersState::Enabled);
  // Recorded before either refusal, so attempts that are turned down are recorded too, with the
  // flag's outcome and the platform.
  co_await context.recorder.record("native-linux-builder-setup", setup_properties(enabled, context.is_macos, request.system));
  if (!enabled) {
    std::string text = not_available_text();
    QV_WARN(text);
    co_return plain(400, text);
  }
  if (!context.is_macos) {
    QV_WARN(only_macos_text);
    co_return plain(400, std::string(only_macos_text));
  }
  QV_INFO("Attempting to fetch Native Linux Builder guest store paths");
  // Declared outside the try so that the answer can be built after it; packages left without a
  // value marks the failure.
  std::optional<BuilderPackages> packages;
  std::string failure;
  // Only a Report is turned into an answer; an exception of an unrelated type passes on to the
  // caller.
  try {
    packages = co_await context.fetch(context.endpoints(), context.nix_bin);
  } catch (const Report& e) {
    failure = e.one_line();
  }
  if (!packages) {
    QV_ERROR("Failed to fetch Native Linux Builder guest store paths", field("e", failure));
    co_return plain(400, "Failed to fetch Native Linux Builder guest store paths: " + failure);
  }
  QV_INFO("Successfully fetched Native Linux Builder guest store paths", field("builder_packages", debug(*packages)));
  co_return SetupAnswer{200, "application/json", to_json(*packages)};
}

}  // namespace

namespace {
// endpoints is taken by value because fetch_guest_ref keeps only a reference to it: this frame
// holds it until the fetch ends.
boost::asio::awaitable<BuilderPackages> fetch_default_guest(std::shared_ptr<http::HttpClient> http,
                                                            ServiceEndpoints endpoints, std::filesystem::path nix_bin) {
  // The state directory and the netrc path keep their default values.
  GuestOptions options;
  options.http = std::move(http);
  options.token_path = service_token::default_token_path();
  options.copy.nix_bin = std::move(nix_bin);
  co_return co_await fetch_guest_ref(endpoints, std::string(guest_owner), std::string(guest_repo),
                                     std::string(guest_version), std::move(options));
}
}  // namespace

GuestFetch default_guest_fetch(std::shared_ptr<http::HttpClient> http) {
  // Not a coroutine itself: the task owns its arguments.
  return [http](ServiceEndpoints endpoints, std::filesystem::path nix_bin) {
    // http is copied, not moved, so the function can be called more than once.
    return fetch_default_guest(http, std::move(endpoints), std::move(nix_bin));
  };
}

boost::asio::awaitable<SetupAnswer> setup_native_linux_builder(SetupNLBRequest request, SetupContext context) {
  // The span reads request.system before the next statement moves the request away.
  auto span = QV_SPAN(tracing::Level::Info, "setup_native_linux_builder", field("system", request.system));
  co_return co_await tracing::instrumented(setup_in_span(std::move(request), std::move(context)), std::move(span));
}

}  // namespace quorveld::linux_builder
