// Store volumes: how large the file system mounted at a given path is and how much of it
// is free, read from a replaceable source of mounted volumes (the system's mount table in
// the daemon, a fixed list in tests).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error_value.hpp"
#include "base/format.hpp"

namespace quorveld::volumes {

// One mounted file system as a source reports it.
struct Volume {
  std::string mount_point;
  std::uint64_t total_bytes = 0;
  // Available to ordinary (unprivileged) users.
  std::uint64_t available_bytes = 0;
  friend bool operator==(const Volume&, const Volume&) = default;
};

// A volume's figures as handed out by Volumes::get_capacity: available_bytes never
// exceeds total_bytes.
struct Capacity {
  std::uint64_t available_bytes = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const Capacity&, const Capacity&) = default;
};

// "Volume { mount_point: "/nix", total_bytes: 2, available_bytes: 1 }".
std::string debug_form(const Volume& volume);

// Why a volume's figures were rejected.
class CapacityError : public ErrorValue<CapacityError> {
 public:
  enum class Kind {
    available_exceeds_total,
    // A failed integer conversion; carries that conversion's own message.
    integer_conversion,
  };

  static CapacityError available_exceeds_total() {
    return CapacityError(Kind::available_exceeds_total,
                         "Available bytes cannot be larger than the total bytes");
  }
  static CapacityError integer_conversion(std::string message) {
    return CapacityError(Kind::integer_conversion, std::move(message));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& display() const noexcept { return message_; }
  friend bool operator==(const CapacityError&, const CapacityError&) = default;

 private:
  CapacityError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// No volume is mounted exactly at the path asked about.
struct NoMatchingVolume {
  friend bool operator==(NoMatchingVolume, NoMatchingVolume) = default;
};

// The outcome of a capacity lookup; all three are expected outcomes.
using CapacityLookup = std::variant<Capacity, NoMatchingVolume, CapacityError>;

// A source of mounted volumes.
class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  // The volumes mounted now, read afresh at each call, in the source's order. Never
  // fails: a source that cannot read anything returns an empty list.
  virtual std::vector<Volume> get_mounts() const = 0;
  // The diagnostic text shown in log fields, e.g. "GenericVolumeSource".
  virtual std::string debug_form() const = 0;
};

// Owns one volume source. Moved from its builder to its user; not shared between tasks.
class Volumes {
 public:
  explicit Volumes(std::unique_ptr<VolumeSource> source);
  Volumes(Volumes&&) noexcept = default;
  Volumes& operator=(Volumes&&) noexcept = default;
  Volumes(const Volumes&) = delete;
  Volumes& operator=(const Volumes&) = delete;

  // The first mounted volume (in the source's order) whose mount point equals `path`
  // byte for byte: no normalisation, no prefix or containment test, so "/nix/" or a
  // directory inside a mount matches nothing. Lists the mounts afresh on every call, on
  // the calling thread.
  CapacityLookup get_capacity(std::string_view path) const;

  const VolumeSource& source() const noexcept { return *source_; }
  // "Volumes { volume_source: GenericVolumeSource }".
  std::string debug_form() const;

 private:
  std::unique_ptr<VolumeSource> source_;
};

// The platform's default volumes: on Linux, generic_source().
Volumes default_source();
// Volumes over the system's mount table (volumes::generic::GenericVolumeSource).
Volumes generic_source();

}  // namespace quorveld::volumes

// Diagnostic forms: "Capacity { available_bytes: 1, total_bytes: 2 }" and likewise.
template <>
struct fmt::formatter<quorveld::volumes::Capacity> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorveld::volumes::Capacity& c, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "Capacity {{ available_bytes: {}, total_bytes: {} }}",
                          c.available_bytes, c.total_bytes);
  }
};

template <>
struct fmt::formatter<quorveld::volumes::Volume> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorveld::volumes::Volume& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quorveld::volumes::debug_form(v), ctx);
  }
};

template <>
struct fmt::formatter<quorveld::volumes::Volumes> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorveld::volumes::Volumes& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.debug_form(), ctx);
  }
};
