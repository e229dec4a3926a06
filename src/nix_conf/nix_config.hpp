// The managed nix.conf: its settings map, the fixed values of the two deployments, the
// two blocks of settings and their rendering (this header and contents.hpp, without I/O),
// the writer that replaces the file (writer.hpp) and the reader of effective settings
// (effective.hpp).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorveld::nix_conf {

// Setting names to value texts, iterated in first-insertion order. Inserting a name that
// is already present replaces its value in place.
class NixConfig {
 public:
  using Entry = std::pair<std::string, std::string>;

  void insert(std::string name, std::string value);
  // The value of `name`, or nullptr.
  const std::string* find(std::string_view name) const;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  friend bool operator==(const NixConfig&, const NixConfig&) = default;

 private:
  // A handful of settings: a linear search beats any index.
  std::vector<Entry> entries_;
};

}  // namespace quorveld::nix_conf
