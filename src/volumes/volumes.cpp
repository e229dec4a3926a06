/*
 * Looks up a path's capacity by asking the owned source for a fresh list of mounts and stopping at
 * the first mount point equal to the path, which gives either its figures or an error.
 */
#include "volumes/volumes.hpp"

#include <utility>

#include "tracing/log.hpp"
#include "volumes/generic.hpp"

QV_LOG_TARGET("quorveld::volumes");

namespace quorveld::volumes {

std::string debug_form(const Volume& volume) {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "Volume {{ mount_point: ");
  tracing::debug_format(out, volume.mount_point);
  fmt::format_to(std::back_inserter(out), ", total_bytes: {}, available_bytes: {} }}",
                 volume.total_bytes, volume.available_bytes);
  return fmt::to_string(out);
}

// `source` must not be null, since it is dereferenced at once for the span. The parameter has been
// moved from by then, hence the read through `source_`.
Volumes::Volumes(std::unique_ptr<VolumeSource> source) : source_(std::move(source)) {
  auto span = QV_INFO_SPAN("new", field("volume_source", source_->debug_form()));
}

CapacityLookup Volumes::get_capacity(std::string_view path) const {
  auto span = QV_INFO_SPAN("get_capacity", field("path", path));
  QV_DEBUG("Listing mounts");
  const std::vector<Volume> mounts = source_->get_mounts();
  for (const Volume& volume : mounts) {
    if (volume.mount_point != path) continue;
    // Checked for the matching volume alone: 5 bytes available of 4 in total gives the error,
    // while 4 of 4 passes.
    if (volume.available_bytes > volume.total_bytes) return CapacityError::available_exceeds_total();
    return Capacity{.available_bytes = volume.available_bytes, .total_bytes = volume.total_bytes};
  }
  return NoMatchingVolume{};
}

std::string Volumes::debug_form() const {
  return fmt::format("Volumes {{ volume_source: {} }}", source_->debug_form());
}

Volumes default_source() {
  auto span = QV_INFO_SPAN("default_source");
  return generic_source();
}

Volumes generic_source() {
  auto span = QV_INFO_SPAN("generic_source");
  return Volumes(std::make_unique<generic::GenericVolumeSource>());
}

}  // namespace quorveld::volumes
