#include "volumes/generic.hpp"

#include <cstdio>
#include <memory>

#include <mntent.h>
#include <sys/statvfs.h>

#include "base/report.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::volumes::generic");

namespace quorveld::volumes::generic {
namespace {

// How many bytes at p[0..n) form the longest prefix of a well-formed UTF-8 sequence
// (the whole sequence when `complete` comes back true). p[0] >= 0x80.
std::size_t utf8_prefix(const unsigned char* p, std::size_t n, bool& complete) {
  const unsigned char c = p[0];
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    complete = false;
    return 0;
  }
  std::size_t i = 1;
  for (; i < length && i < n; ++i) {
    const unsigned char b = p[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
  }
  complete = i == length;
  return i;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    bool complete = false;
    const std::size_t taken = utf8_prefix(p + i, n - i, complete);
    if (complete) {
      out.append(bytes.substr(i, taken));
      i += taken;
    } else {
      out.append("\xEF\xBF\xBD");
      i += taken == 0 ? 1 : taken;
    }
  }
  return out;
}

std::vector<Volume> GenericVolumeSource::get_mounts() const {
  auto span = QV_INFO_SPAN("get_mounts", field("self", debug_form()));
  std::vector<Volume> volumes;
  std::unique_ptr<FILE, decltype(&endmntent)> table(setmntent(mount_table_.c_str(), "re"),
                                                    &endmntent);
  if (!table) {
    const int error = errno;
    QV_DEBUG("Cannot read the mount table", field("path", mount_table_.native()),
             field("error", errno_text(error)));
    return volumes;
  }
  struct mntent entry;
  char buffer[8192];
  // getmntent_r undoes the table's octal escapes of spaces, tabs, newlines and backslashes.
  while (getmntent_r(table.get(), &entry, buffer, sizeof buffer) != nullptr) {
    // Looking at an automount point mounts it; such a point is not a volume of its own yet.
    if (std::string_view(entry.mnt_type) == "autofs") continue;
    struct statvfs stats;
    if (statvfs(entry.mnt_dir, &stats) != 0) {
      const int error = errno;
      QV_TRACE("Skipping a mount without statistics", field("mount_point", entry.mnt_dir),
               field("error", errno_text(error)));
      continue;
    }
    const std::uint64_t fragment = stats.f_frsize;
    volumes.push_back(Volume{
        .mount_point = utf8_lossy(entry.mnt_dir),
        .total_bytes = static_cast<std::uint64_t>(stats.f_blocks) * fragment,
        .available_bytes = static_cast<std::uint64_t>(stats.f_bavail) * fragment,
    });
  }
  return volumes;
}

}  // namespace quorveld::volumes::generic
