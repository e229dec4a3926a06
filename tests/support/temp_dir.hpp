// A temporary directory for one test, removed with everything in it afterwards.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorveld::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);
// The lines of a file without their line feeds; none when it cannot be read.
std::vector<std::string> read_lines(const std::filesystem::path& path);
// The names of the entries directly in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);
// The inode number of `path` (links followed); throws when it cannot be read.
ino_t inode_of(const std::filesystem::path& path);
// The permission bits of `path` (links followed); throws when it cannot be read.
mode_t mode_of(const std::filesystem::path& path);

// Files that are not regular files where a program expects one: a FIFO that no one writes
// (opening it for reading waits for ever) and a link to /dev/zero (it never ends).
enum class SpecialFile { Fifo, ZeroDevice };
inline constexpr SpecialFile special_files[] = {SpecialFile::Fifo, SpecialFile::ZeroDevice};
const char* to_string(SpecialFile kind);
// Replaces whatever is at `path` with such a file.
void make_special_file(const std::filesystem::path& path, SpecialFile kind);

}  // namespace quorveld::testing
