// What the profile operations, `upgrade` and the builder read from Nix's output and from
// Zephlar, one per first byte of the input (the rest is the text): the two listings of
// installed packages, the outputs route's answer and its packages, the builder's feature
// payload, the upgrade-to paths and a full store path. Each ends in a value or its own
// error (json::Error; a Report where a store path is refused); a store path reads back to
// the very text it came from, packages written back read the same, and the upgrade-to
// path is the store path the answer named.
#include <string>

#include "base/report.hpp"
#include "command/upgrade/nix_step.hpp"
#include "fuzz.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "linux_builder/flag.hpp"
#include "linux_builder/guest.hpp"
#include "profile/listings.hpp"
#include "profile/store_path.hpp"

namespace {

using namespace quorveld;
namespace builder = quorveld::linux_builder;

void listings(std::string_view text) {
  try {
    (void)profile::read_profile_list(text);
  } catch (const json::Error&) {
  }
  try {
    (void)profile::read_package_infos(text);
  } catch (const json::Error&) {
  }
}

void builder_answers(std::string_view text) {
  try {
    for (const auto& [system, packages] : json::from_str<builder::Outputs>(text).packages) {
      (void)builder::debug(packages);
      QV_FUZZ_CHECK(json::from_str<builder::BuilderPackages>(builder::to_json(packages)) == packages);
    }
  } catch (const json::Error&) {
  }
  try {
    (void)builder::debug(json::from_str<builder::BuilderConfig>(text));
  } catch (const json::Error&) {
  }
}

void upgrade_to(std::string_view text) {
  try {
    const std::string path = command::upgrade::upgrade_to_path(text);
    const auto named = json::from_str<std::map<std::string, std::string>>(text).at("x86_64-linux");
    QV_FUZZ_CHECK(path == named);
  } catch (const Report&) {  // json::Error included
  }
}

void store_path(std::string_view text) {
  const auto parsed = profile::parse_full_store_path(text);
  std::optional<std::string> required;
  try {
    required = profile::require_store_path(text, "the path");
  } catch (const Report&) {
  }
  QV_FUZZ_CHECK(parsed.has_value() == required.has_value());
  if (!parsed) return;
  QV_FUZZ_CHECK(parsed->full_path() == text);
  QV_FUZZ_CHECK(*required == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = quorveld::fuzz::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: listings(input); break;
    case 1: builder_answers(input); break;
    case 2: upgrade_to(input); break;
    default: store_path(input); break;
  }
  return 0;
}
