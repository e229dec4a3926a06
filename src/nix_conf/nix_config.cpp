/*
 * Keeps each setting name once by searching a vector before appending, so a replaced value stays
 * at its first position.
 */
#include "nix_conf/nix_config.hpp"

#include <algorithm>

namespace quorveld::nix_conf {

void NixConfig::insert(std::string name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == name; });
  if (it != entries_.end())
    it->second = std::move(value);
  else
    entries_.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into entries_, so a later insert can invalidate it.
const std::string* NixConfig::find(std::string_view name) const {
  for (const auto& [key, value] : entries_)
    if (key == name) return &value;
  return nullptr;
}

}  // namespace quorveld::nix_conf
