/*
 * Picks single facts out of text with plain string scans, without building a model of the
 * configuration. The two pointer functions return views into the caller's text, which must outlive
 * them. The configuration scan goes line by line, remembering whether it is inside the core
 * section and which boolean it last understood.
 */
#include "command/fix/hashes/git_files.hpp"

#include <string>

#include "base/ascii.hpp"

namespace quorveld::command::fix::hashes {
namespace {

std::string_view trim_line_end(std::string_view t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  return t;
}

// A carriage return goes only from the end, so lines that end in CRLF read the same.
std::string_view trim_blanks(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
  return t;
}

// `bare` alone is true but `bare =` is false, so a missing value must be told apart from an empty
// one. An unknown word gives nothing.
std::optional<bool> config_bool(std::string_view value, bool has_value) {
  if (!has_value) return true;
  const std::string v = ascii_lowercase(value);
  if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v == "false" || v == "no" || v == "off" || v == "0" || v.empty()) return false;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> gitdir_pointer(std::string_view text) {
  if (!text.starts_with("gitdir: ")) return std::nullopt;
  return commondir_pointer(text.substr(8));
}

std::optional<std::string_view> commondir_pointer(std::string_view text) {
  text = trim_line_end(text);
  if (text.empty()) return std::nullopt;
  return text;
}

bool head_is_valid(std::string_view text) {
  if (text.starts_with("ref:")) return trim_blanks(text.substr(4)).starts_with("refs/");
  std::size_t hex = 0;
  while (hex < text.size() && hex_digit_value(text[hex]) >= 0) ++hex;
  // Only the leading digits count, so a line end after the 40 is fine and a longer object name
  // passes too.
  return hex >= 40;
}

std::optional<bool> configured_bare(std::string_view config) {
  std::optional<bool> bare;
  bool in_core = false;
  while (!config.empty()) {
    const std::size_t nl = config.find('\n');
    std::string_view line = trim_blanks(config.substr(0, nl));
    config = nl == std::string_view::npos ? std::string_view() : config.substr(nl + 1);
    if (line.starts_with('[')) {
      // A subsection ([core "x"]) is another section.
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        in_core = false;
        continue;
      }
      in_core = ascii_iequals(trim_blanks(line.substr(1, close - 1)), "core");
      // A key may follow the header on its line: `[core] bare = yes` goes on with `bare = yes`.
      line = trim_blanks(line.substr(close + 1));
    }
    if (!in_core || line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::size_t eq = line.find('=');
    const std::string_view key = trim_blanks(line.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    value = trim_blanks(value.substr(0, value.find_first_of("#;")));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // A value that is no boolean leaves the earlier setting in force.
    if (ascii_iequals(key, "bare"))
      if (auto b = config_bool(value, eq != std::string_view::npos)) bare = b;
  }
  return bare;
}

}  // namespace quorveld::command::fix::hashes
