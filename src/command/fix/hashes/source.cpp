#include "command/fix/hashes/source.hpp"

#include "base/atomic_file.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"

namespace quorveld::command::fix::hashes {

std::string read_source(const std::filesystem::path& path) {
  // The daemon's cap on its own files is no limit for a project's: any size is read whole.
  std::string text = read_file(path, no_read_limit);
  if (!is_valid_utf8(text)) throw report("{} does not contain valid UTF-8 text", path.string());
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace quorveld::command::fix::hashes
