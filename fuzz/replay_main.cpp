// The main of the fuzz targets built without libFuzzer: `fuzz_replay NAME PATH...` feeds
// target NAME every file named on the command line, and every file in every folder named,
// once each. Lets ctest replay the seed corpus and the regression inputs under g++ and the
// sanitizers.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.hpp"

namespace quorveld::fuzz {
extern const ReplayTarget kReplayTargets[];
}

namespace {

using quorveld::fuzz::ReplayTarget;

int replay(const ReplayTarget& target, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so reads past its end are caught as with libFuzzer.
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  target.run(data.data(), data.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const ReplayTarget* target = nullptr;
  if (argc > 1)
    for (const ReplayTarget* t = quorveld::fuzz::kReplayTargets; t->name != nullptr; ++t)
      if (std::string_view(t->name) == argv[1]) target = t;
  if (target == nullptr) {
    std::fprintf(stderr, "usage: fuzz_replay TARGET PATH...\ntargets:");
    for (const ReplayTarget* t = quorveld::fuzz::kReplayTargets; t->name != nullptr; ++t)
      std::fprintf(stderr, " %s", t->name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::size_t count = 0;
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto& file : files) {
      status |= replay(*target, file);
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  if (count == 0) {
    std::fprintf(stderr, "no input to replay\n");
    return 1;
  }
  return status;
}
