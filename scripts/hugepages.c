// Preloaded into the compilers and linkers of scripts/*.sh builds: asks for transparent huge
// pages on their large anonymous mappings. Where the kernel gives huge pages only to memory
// that asks for them ("madvise"), g++ otherwise faults its gigabyte of fresh memory in a
// 4 KiB page at a time, which costs a fifth of its CPU time on a virtual machine.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>

typedef void* (*mmap_fn)(void*, size_t, int, int, int, off_t);

static void* advised(void* p, size_t n, int flags) {
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && n >= (size_t)2 << 20) madvise(p, n, MADV_HUGEPAGE);
  return p;
}

// The next definition of NAME, looked up once. The linkers map from several threads at
// once: whichever looks first stores what any other would.
static mmap_fn next_of(mmap_fn* slot, const char* name) {
  mmap_fn next = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (!next) {
    next = (mmap_fn)dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, next, __ATOMIC_RELEASE);
  }
  return next;
}

void* mmap(void* addr, size_t n, int prot, int flags, int fd, off_t offset) {
  static mmap_fn next;
  return advised(next_of(&next, "mmap")(addr, n, prot, flags, fd, offset), n, flags);
}

void* mmap64(void* addr, size_t n, int prot, int flags, int fd, off_t offset) {
  static mmap_fn next;
  return advised(next_of(&next, "mmap64")(addr, n, prot, flags, fd, offset), n, flags);
}
