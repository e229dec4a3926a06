// Records every function of the program the first time it runs, for the start-up order
// (bench/startup_order/generate.sh): with -finstrument-functions the compiler calls
// __cyg_profile_func_enter on entry to each function. Each new function is appended to
// the file named by QV_CALL_LOG as its offset in the executable, one hexadecimal number
// per line, in the order of first calls. Only linked into the instrumented build.
//
// With QV_CALL_LOG_SPLIT=N, the log is split N seconds after the first call: a line "-"
// follows, and from then on each function is recorded again at its first call after the
// split. What follows the "-" is what the settled program runs, start-up left behind.
#include <fcntl.h>
#include <time.h>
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

// Nanoseconds on the coarse monotonic clock: cheap enough to read at every call.
__attribute__((no_instrument_function)) std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The moment of the split, fixed at the first call: -1 before it, 0 when there is none.
std::atomic<std::int64_t> split_at{-1};
// 0: the split's "-" is not written yet; 1: one thread writes it; 2: written.
std::atomic<int> split_line{0};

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

// True once the split is past; the thread that passes it first writes the "-", and the
// others wait for that line, so that nothing recorded after the split precedes it.
__attribute__((no_instrument_function)) bool after_split(int fd) {
  std::int64_t at = split_at.load(std::memory_order_acquire);
  if (at < 0) {
    const char* seconds = std::getenv("QV_CALL_LOG_SPLIT");
    std::int64_t wanted = seconds ? now_ns() + std::atoll(seconds) * 1'000'000'000 : 0;
    if (split_at.compare_exchange_strong(at, wanted)) at = wanted;
  }
  if (at == 0 || now_ns() < at) return false;
  int state = 0;
  if (split_line.compare_exchange_strong(state, 1)) {
    if (fd >= 0) {
      [[maybe_unused]] ssize_t written = ::write(fd, "-\n", 2);
    }
    split_line.store(2, std::memory_order_release);
  }
  while (split_line.load(std::memory_order_acquire) != 2) {
  }
  return true;
}

__attribute__((no_instrument_function)) void record(std::uintptr_t offset) {
  int fd = open_log();
  // Offsets fit in 48 bits: the top bit keys a function's record after the split.
  const std::uintptr_t key = after_split(fd) ? offset | (std::uintptr_t{1} << 63) : offset;
  std::size_t i = (key * 0x9E3779B97F4A7C15ull) >> 44;
  for (;;) {
    std::uintptr_t seen = slots[i].load(std::memory_order_relaxed);
    if (seen == key) return;
    if (seen == 0) {
      if (slots[i].compare_exchange_strong(seen, key)) break;
      if (seen == key) return;
    }
    i = (i + 1) & (slot_count - 1);
  }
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
