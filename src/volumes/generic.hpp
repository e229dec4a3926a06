// The volume source over the system's mount table: every mounted file system with the
// size and free space its statistics report.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "volumes/volumes.hpp"

namespace quorveld::volumes::generic {

class GenericVolumeSource final : public VolumeSource {
 public:
  GenericVolumeSource() = default;
  // Reads another mount table than the process's own (tests).
  explicit GenericVolumeSource(std::filesystem::path mount_table)
      : mount_table_(std::move(mount_table)) {}

  // One Volume per mount in table order: total = blocks × fragment size, available =
  // blocks available to unprivileged users × fragment size. Mounts whose statistics
  // cannot be read are left out; an unreadable table gives an empty list.
  std::vector<Volume> get_mounts() const override;
  std::string debug_form() const override { return "GenericVolumeSource"; }

 private:
  std::filesystem::path mount_table_ = "/proc/self/mounts";
};

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorveld::volumes::generic
