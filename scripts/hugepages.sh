# Sourced by the build scripts.
#
# hugepage_env DIR: prints, one a line, the environment (for `env`) under which a build's
# compilers and linkers get transparent huge pages, where the kernel gives them only to
# memory that asks for them: scripts/hugepages.c, built into DIR, preloaded, and glibc's
# malloc asking too. On the virtual machines CI runs on, g++ then takes a fifth less CPU
# time. Prints nothing where the kernel's setting is another, or the preload cannot be built.
hugepage_env() {
  local dir=$1 mode
  mode=$(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || true)
  [[ $mode == *"[madvise]"* ]] || return 0
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)  # the builds run in other folders
  cc -O2 -shared -fPIC -o "$dir/hugepages.so" scripts/hugepages.c -ldl || return 0
  echo "LD_PRELOAD=$dir/hugepages.so${LD_PRELOAD:+:$LD_PRELOAD}"
  echo "GLIBC_TUNABLES=glibc.malloc.hugetlb=1${GLIBC_TUNABLES:+:$GLIBC_TUNABLES}"
}
