#include "base/program_pages.hpp"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quorveld {

namespace {

struct Release {
  std::uintptr_t page = 0;
  bool ok = true;
};

int release_segments(dl_phdr_info* info, std::size_t, void* data) {
  auto& release = *static_cast<Release*>(data);
  // The program itself comes first; the libraries after it are not ours to hand back.
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W)) continue;
    // Whole pages inside the segment only: a page it shares with a writable neighbour
    // holds written data.
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    const std::uintptr_t first = (start + release.page - 1) & ~(release.page - 1);
    const std::uintptr_t end = (start + segment.p_memsz) & ~(release.page - 1);
    if (end <= first) continue;
    void* const at = reinterpret_cast<void*>(first);
    // Without read-ahead, a page touched later comes back alone, not with the start-up code
    // around it.
    if (::madvise(at, end - first, MADV_RANDOM) != 0 || ::madvise(at, end - first, MADV_PAGEOUT) != 0)
      release.ok = false;
  }
  return 1;
}

}  // namespace

bool release_program_pages() {
  Release release;
  release.page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  ::dl_iterate_phdr(release_segments, &release);
  return release.ok;
}

}  // namespace quorveld
