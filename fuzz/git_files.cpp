// The git files that fix hashes reads while finding a work tree; the first byte picks the
// reader ('g' a ".git" file, 'c' a "commondir" file, 'h' a HEAD, anything else a
// configuration file). A setting of core.bare appended to a configuration always wins.
#include <string>

#include "command/fix/hashes/git_files.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace h = quorveld::command::fix::hashes;
  std::string_view input = quorveld::fuzz::text(data, size);
  if (input.empty()) return 0;
  const char kind = input.front();
  input.remove_prefix(1);
  switch (kind) {
    case 'g':
    case 'c': {
      const auto path = kind == 'g' ? h::gitdir_pointer(input) : h::commondir_pointer(input);
      if (path) {
        QV_FUZZ_CHECK(!path->empty() && path->back() != '\n' && path->back() != '\r');
        QV_FUZZ_CHECK(path->data() >= input.data() && path->data() + path->size() <= input.data() + input.size());
      }
      break;
    }
    case 'h':
      (void)h::head_is_valid(input);
      break;
    default: {
      (void)h::configured_bare(input);
      const std::string text(input);
      QV_FUZZ_CHECK(h::configured_bare(text + "\n[core]\n\tbare = false\n") == false);
      QV_FUZZ_CHECK(h::configured_bare(text + "\n[Core]\n\tBare\n") == true);
      break;
    }
  }
  return 0;
}
