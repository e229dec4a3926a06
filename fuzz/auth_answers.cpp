// The JSON answers the auth mechanisms read from outside peers, one per first byte of the
// input (the rest is the answer): Zephlar's token status and the daemon's own, the
// identity providers' token answers, the token exchange's answer, the AWS credential
// endpoints' answer and auth_state.json. Each ends in a value or json::Error (a Report
// for the AWS answer without credentials); what is written back reads back the same, and
// auth_state.json keeps its exact bytes once written.
#include "auth/aws_credentials.hpp"
#include "auth/exchange.hpp"
#include "auth/mechanism.hpp"
#include "auth/state.hpp"
#include "base/report.hpp"
#include "fuzz.hpp"
#include "json/error.hpp"
#include "zephlar_client/token.hpp"

namespace {

using namespace quorveld;

void token_statuses(std::string_view input) {
  try {
    const auto status = zephlar_client::parse_zephlar_token_status(input);
    (void)zephlar_client::debug_string(status);
    // The owner is what the daemon writes back in its own status.
    const auto back = zephlar_client::parse_token_status(zephlar_client::to_json(
        zephlar_client::TokenStatus{.owner = status.owner, .auth_mechanism_name = std::nullopt}));
    QV_FUZZ_CHECK(back.owner == status.owner);
  } catch (const json::Error&) {
  }
  try {
    const auto status = zephlar_client::parse_token_status(input);
    (void)status.display();
    (void)zephlar_client::debug_string(status);
    const auto back = zephlar_client::parse_token_status(zephlar_client::to_json(status));
    QV_FUZZ_CHECK(back.owner == status.owner);
    QV_FUZZ_CHECK(back.auth_mechanism_name == status.auth_mechanism_name);
  } catch (const json::Error&) {
  }
}

void auth_state(std::string_view input) {
  try {
    const auto state = auth::AuthState::parse(input);
    const std::string text = state.to_json();
    const auto again = auth::AuthState::parse(text);
    QV_FUZZ_CHECK(again.value.index() == state.value.index());
    QV_FUZZ_CHECK(again.to_json() == text);
  } catch (const json::Error&) {
  }
}

void provider_answers(char which, std::string_view input) {
  try {
    switch (which % 5) {
      case 0: (void)auth::detail::read_github_token_response(input); break;
      case 1: (void)auth::detail::read_buildkite_token_response(input); break;
      case 2: (void)auth::detail::read_replit_token_response(input); break;
      case 3: (void)auth::detail::read_token_output(input, "TokenOutput"); break;
      default:
        try {
          (void)auth::aws::parse_credentials_json(input);
        } catch (const json::Error&) {
          throw;
        } catch (const Report&) {  // a readable answer without credentials
        }
    }
  } catch (const json::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = quorveld::fuzz::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: token_statuses(input); break;
    case 1: auth_state(input); break;
    default: provider_answers(static_cast<char>(data[0] / 3), input); break;
  }
  return 0;
}
