/*
 * Moves the default profile's generations in among root's per-user ones and repoints the links
 * that lead to them. migrate_now first reads `default`, lists both directories with profile_paths
 * and plans one Move per default generation; only then does it rename the generations and replace
 * links. The per-user profile link is set during the moves, ahead of the two links that lead to
 * it. All of this is blocking file work, so migrate hands it to the blocking pool and waits there
 * for the result.
 */
#include "profile/migrate.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::profile::migrate");

namespace quorveld::profile {

namespace fs = std::filesystem;

namespace {

std::string dq(const fs::path& path) { return debug_quoted(path.native()); }

// Accepts digits with at most one leading plus and rejects empty text, a minus sign, trailing
// characters and numbers beyond 64 bits. So "12" and "+12" both give 12, while "++12", "12a" and
// "-1" give nothing.
std::optional<std::uint64_t> parse_generation(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Gives the link's text as stored, which may be relative, without following it.
fs::path read_link(const fs::path& link) {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) throw sys_error(errno, "reading the link {}", link.native());
    // readlink cuts a long target off silently, so only a result shorter than the buffer is known
    // to be whole. A target of exactly 4096 bytes fills the first buffer and is read again with
    // 8192.
    if (static_cast<std::size_t>(n) < buffer.size()) return fs::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
    buffer.resize(buffer.size() * 2);
  }
}

// Makes a link to `target` at `next` and renames it over `link`; only removing a stale
// `next` may fail.
void replace_link(const fs::path& link, const fs::path& next, const fs::path& target) {
  ::unlink(next.c_str());
  if (::symlink(target.c_str(), next.c_str()) != 0)
    throw sys_error(errno, "making the link {} to {}", next.native(), target.native());
  if (::rename(next.c_str(), link.c_str()) != 0) {
    // Saved first because the unlink below may overwrite errno.
    int error = errno;
    ::unlink(next.c_str());
    throw sys_error(error, "moving {} over {}", next.native(), link.native());
  }
}

// Compares component by component, so a doubled slash makes no difference: "/a//b" equals "/a/b".
// The file system is not consulted and links are not resolved.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// One planned rename of a generation link. `current` marks a generation that `default` points to,
// and root's per-user profile is pointed at its new name once it has moved.
struct Move {
  fs::path from;
  fs::path to;
  bool current;
};

}  // namespace

Generations profile_paths(const fs::path& root, std::string_view prefix) {
  std::string dashed = std::string(prefix) + "-";
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) throw sys_error(errno, "listing {}", root.native());
  Generations found;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int error = errno;
      ::closedir(dir);
      if (error != 0) throw sys_error(error, "listing {}", root.native());
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = root / name;
    std::string entry_text = dq(path);
    bool is_link = entry->d_type == DT_LNK;
    // Some file systems do not report entry types in a listing. lstat then decides, as stat would
    // follow the link and describe its target.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        int error = errno;
        ::closedir(dir);
        throw sys_error(error, "reading metadata of {}", path.native());
      }
      is_link = S_ISLNK(st.st_mode);
    }
    if (!is_link) {
      QV_TRACE("Ignoring non-symlink", field("entry", entry_text));
      continue;
    }
    if (!is_valid_utf8(name)) {
      QV_TRACE("Skipping dirent with a non-utf-8 file name", field("entry", entry_text));
      continue;
    }
    if (!name.starts_with(dashed)) {
      QV_TRACE(fmt::format("Skipping file that does not start with the prefix '{}'", dashed), field("entry", entry_text));
      continue;
    }
    std::string_view rest = std::string_view(name).substr(dashed.size());
    if (!rest.ends_with("-link")) {
      QV_TRACE("Skipping file that does not end with the suffix '-link'", field("entry", entry_text));
      continue;
    }
    // The last five characters are "-link". With the prefix "profile", "profile-12-link" leaves
    // "12-link" here and then "12".
    auto number = parse_generation(rest.substr(0, rest.size() - 5));
    if (!number) {
      QV_TRACE(fmt::format("Skipping file that does not match '{}-<digit>-link'", prefix), field("entry", entry_text));
      continue;
    }
    found.emplace_back(*number, std::move(path));
  }
  // readdir gives no useful order. Sorting by number puts 9 before 10, which names would not, and
  // migrate_now relies on the last entry having the highest number.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

void migrate_now(const fs::path& root, const fs::path& home_dir) {
  const fs::path default_link = root / "default";
  const fs::path per_user = root / "per-user" / "root";
  const fs::path per_user_profile = per_user / "profile";
  const fs::path per_user_next = per_user / "profile.next";
  const fs::path home_nix_profile = home_dir / ".nix-profile";
  const fs::path home_nix_profile_next = home_dir / ".nix-profile-next";
  const fs::path default_next = root / "default.next";

  // Every check comes before the first change.
  fs::path target = read_link(default_link);

  struct stat st {};
  bool per_user_exists = ::stat(per_user.c_str(), &st) == 0;
  if (per_user_exists && !S_ISDIR(st.st_mode))
    throw report("{} is not a directory; nothing was migrated", per_user.native());
  if (!per_user_exists && errno != ENOENT) throw sys_error(errno, "reading metadata of {}", per_user.native());

  Generations own = per_user_exists ? profile_paths(per_user, "profile") : Generations();
  // The default generations are renumbered without gaps after root's highest. If root has 3 and 5
  // and the default profile has 1 and 4, those two become profile-6-link and profile-7-link, in
  // their old order.
  std::uint64_t next_number = own.empty() ? 1 : own.back().first + 1;
  Generations defaults = profile_paths(root, "default");

  std::vector<Move> moves;
  bool moves_current = false;
  for (const auto& [number, path] : defaults) {
    fs::path to = per_user / fmt::format("profile-{}-link", next_number++);
    // rename would silently replace an existing link, so the name must be free. Only ENOENT proves
    // that; any other lstat failure also stops the migration.
    if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT)
      throw report("{} is in the way of the generation {}; nothing was migrated", to.native(), path.native());
    // `default` may name its generation relative to its own directory, as "default-4-link", or by
    // the full path; either form counts.
    bool current = target.native() == path.filename().native() || same_path(target, path);
    moves_current = moves_current || current;
    moves.push_back({path, std::move(to), current});
  }
  // When no moved generation is current, nothing below sets the per-user profile link, so it must
  // lead somewhere already. stat follows it, and a dangling link fails the check.
  if (!moves_current && ::stat(per_user_profile.c_str(), &st) != 0)
    throw report(
        "root's per-user profile {} does not resolve and {} (pointing to {}) names none of the default profile's "
        "generations, so the default profile would be left dangling; nothing was migrated",
        per_user_profile.native(), default_link.native(), dq(target));
  if (::stat(home_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw report("the home directory {} is not a directory; nothing was migrated", home_dir.native());
  // rename cannot put a link over a directory, so without this check replace_link would fail after
  // the generations had moved. lstat lets a link to a directory pass.
  if (::lstat(home_nix_profile.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw report("{} is a directory, not a link to a profile; move it aside and run again. Nothing was migrated",
                 home_nix_profile.native());

  std::error_code ec;
  fs::create_directories(per_user, ec);
  if (ec) throw sys_error(ec.value(), "creating {}", per_user.native());

  for (const auto& move : moves) {
    QV_DEBUG(fmt::format("Relocating {} to {}", dq(move.from), dq(move.to)));
    if (::rename(move.from.c_str(), move.to.c_str()) != 0)
      throw sys_error(errno, "moving {} to {}", move.from.native(), move.to.native());
    if (move.current) {
      // The link and its generation share a directory, so the bare file name, such as
      // "profile-6-link", is enough as its target.
      fs::path link_text = move.to.has_filename() ? move.to.filename() : move.to;
      QV_DEBUG(fmt::format("Updating {} to {}, as `default` pointed to this same user environment",
                           dq(per_user_profile), dq(link_text)));
      replace_link(per_user_profile, per_user_next, link_text);
    } else {
      std::optional<fs::path> parent;
      if (move.from.has_parent_path()) parent = move.from.parent_path();
      QV_TRACE(fmt::format("{} =/= {}", dq(target), optional_form(parent, dq)));
    }
  }

  QV_DEBUG("Ensuring the root .nix-profile points to the per-user profile", field("home_nix_profile", dq(home_nix_profile)),
           field("home_nix_profile_next", dq(home_nix_profile_next)));
  // The per-user profile resolves by now, either from before or through a move above, so neither
  // this link nor `default` is left dangling by its replacement.
  replace_link(home_nix_profile, home_nix_profile_next, per_user_profile);
  QV_DEBUG("Ensuring the default profile points to the per-user profile", field("default", dq(default_link)),
           field("default_next", dq(default_next)));
  replace_link(default_link, default_next, per_user_profile);
}

namespace {
boost::asio::awaitable<void> migrate_blocking(fs::path root, fs::path home_dir) {
  // A named callable: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto run = [root = std::move(root), home_dir = std::move(home_dir)] { migrate_now(root, home_dir); };
  co_await runtime::spawn_blocking(std::move(run));
}
}  // namespace

boost::asio::awaitable<void> migrate(fs::path root, fs::path home_dir) {
  // The span's fields are formatted before the next statement moves both paths away.
  auto span = QV_SPAN(tracing::Level::Info, "migrate", field("root", dq(root)), field("home_dir", dq(home_dir)));
  co_await tracing::instrumented(migrate_blocking(std::move(root), std::move(home_dir)), std::move(span));
}

}  // namespace quorveld::profile
