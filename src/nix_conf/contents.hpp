// The two blocks of the managed nix.conf computed from plain inputs, and the file text.
// Everything here is pure; the writer gathers the inputs (flags, login state, caches).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "json/value.hpp"
#include "nix_conf/deployment.hpp"
#include "nix_conf/nix_config.hpp"

namespace quorveld::json {
class Reader;
}  // namespace quorveld::json

namespace quorveld::nix_conf {

struct NixConfContents {
  NixConfig user_overridable;
  NixConfig required;
  friend bool operator==(const NixConfContents&, const NixConfContents&) = default;
};

// The six settings a user may override in nix.custom.conf, in their fixed order.
NixConfig user_overridable_settings(std::uint64_t eval_cores);

struct RequiredInputs {
  bool provenance = false;
  // True when the machine counts as not logged in: the installer is the only base cache.
  bool logged_out = true;
  Deployment deployment = Deployment::Default;
  std::vector<Url> override_caches;
  std::vector<Url> edge_cache_substituters;
};

// The settings the system requires, in their fixed order.
NixConfig required_settings(const RequiredInputs& inputs);

// The whole file: header, user-overridable block, the include line, required block.
std::string render(const NixConfContents& contents);

// The payload of the "provenance" flag: {"enabled": bool} or [bool].
struct Provenance {
  bool enabled = false;
};
// The payload of the "parallel-eval-max-cores" flag: {"max_cores": 0..255} or [n].
struct ParallelEvalCores {
  std::uint8_t max_cores = 0;
};
// Their JSON readers, for reading a flag's payload straight from its text.
void read_json(const json::Reader& r, Provenance& v);
void read_json(const json::Reader& r, ParallelEvalCores& v);
// A payload that does not decode counts as no payload.
std::optional<Provenance> decode_provenance(const json::Value& payload);
std::optional<ParallelEvalCores> decode_parallel_eval_cores(const json::Value& payload);
// "Provenance { enabled: true }", "ParallelEvalCores { max_cores: 4 }".
std::string debug_form(const Provenance& payload);
std::string debug_form(const ParallelEvalCores& payload);

}  // namespace quorveld::nix_conf
