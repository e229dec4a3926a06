// The command-line parser over quorveld's whole definition: the words (separated by NUL
// bytes in the input) give arguments, a help page or a usage error; never anything else.
// The definition is built once, from fixed inputs rather than the host's.
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/parser.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld::cli;
  static const Command definition = Args::definition(DefinitionInputs{
      .getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; },
      .nix_bin_default = [] { return std::filesystem::path("/nix/var/nix/profiles/default/bin"); },
  });
  std::vector<std::string> words;
  const std::string_view input = quorveld::fuzz::text(data, size);
  std::size_t start = 0;
  while (start <= input.size() && words.size() < 64) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    words.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  auto result = Args::try_parse(definition, words, "quorveld");
  if (const Args* args = std::get_if<Args>(&result)) {
    (void)debug(*args);
  } else {
    const ParseExit& exit = std::get<ParseExit>(result);
    QV_FUZZ_CHECK(exit.status == 0 || exit.status == 2);
    QV_FUZZ_CHECK(!exit.text.empty());
  }
  return 0;
}
