// Events and hashes shared by the fix hashes tests.
#pragma once

#include <string>
#include <vector>

#include "build_events/events.hpp"

namespace quorveld::command::fix::hashes::testing {

inline build_events::ResponseEvents mismatch(std::string drv, std::vector<std::string> bad, std::string good) {
  return build_events::ResponseEvents{build_events::HashMismatchResponseEventV1{std::move(drv), std::move(bad),
                                                                              std::move(good)}};
}

// The four forms of one sha256 (of "hello\n"), as Nix prints them.
inline const std::vector<std::string> kHelloForms = {
    "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03",
    "00xyyr3fi8l6hb839bv3f7yb86yjv7xi1cgh1xnhipym4asvb4aq",
    "WJG1tSLV3whtD/CxEPvZ0hu0/HFjrzTQgoai6Eb2vgM=",
    "sha256-WJG1tSLV3whtD/CxEPvZ0hu0/HFjrzTQgoai6Eb2vgM=",
};
inline const std::string kGood = "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
inline const std::string kDrv = "/nix/store/0123456789abcdfghijklmnpqrsvwxyz-hello-2.12.1.drv";
// A second derivation, for a bad hash that two derivations declare.
inline const std::string kOtherDrv = "/nix/store/abcdfghijklmnpqrsvwxyz0123456789-source.drv";

}  // namespace quorveld::command::fix::hashes::testing
