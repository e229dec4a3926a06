// Records every function of the program the first time it runs, for the start-up order
// (bench/startup_order/generate.sh): with -finstrument-functions the compiler calls
// __cyg_profile_func_enter on entry to each function. Each new function is appended to
// the file named by QV_CALL_LOG as its offset in the executable, one hexadecimal number
// per line, in the order of first calls. Only linked into the instrumented build.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

extern "C" char __executable_start;

namespace {

// Open addressing over far more slots than the program has functions: no resizing, and a
// lock-free insert that any thread may do at any time, static initialisation included.
constexpr std::size_t slot_count = std::size_t{1} << 20;
std::atomic<std::uintptr_t> slots[slot_count];
std::atomic<int> log_fd{-2};

__attribute__((no_instrument_function)) int open_log() {
  int fd = log_fd.load(std::memory_order_acquire);
  if (fd != -2) return fd;
  const char* path = std::getenv("QV_CALL_LOG");
  int opened = path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  int expected = -2;
  if (!log_fd.compare_exchange_strong(expected, opened)) {
    if (opened >= 0) ::close(opened);
    return expected;
  }
  return opened;
}

__attribute__((no_instrument_function)) void record(std::uintptr_t offset) {
  std::size_t i = (offset * 0x9E3779B97F4A7C15ull) >> 44;
  for (;;) {
    std::uintptr_t seen = slots[i].load(std::memory_order_relaxed);
    if (seen == offset) return;
    if (seen == 0) {
      if (slots[i].compare_exchange_strong(seen, offset)) break;
      if (seen == offset) return;
    }
    i = (i + 1) & (slot_count - 1);
  }
  int fd = open_log();
  if (fd < 0) return;
  char line[20];
  int n = 0;
  char digits[16];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[offset & 15];
    offset >>= 4;
  } while (offset);
  while (count) line[n++] = digits[--count];
  line[n++] = '\n';
  // One write per line: O_APPEND keeps lines of different threads whole.
  [[maybe_unused]] ssize_t written = ::write(fd, line, n);
}

}  // namespace

extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* function, void*) {
  // Offsets start at 1 (the ELF header is at 0), so 0 marks an empty slot.
  record(reinterpret_cast<std::uintptr_t>(function) - reinterpret_cast<std::uintptr_t>(&__executable_start));
}

extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
