/*
 * Walks a directory tree depth first, gathers the relative paths of everything that is not a
 * directory, and intersects such sets. An entry that fails is logged through one helper and the
 * walk goes on with the next. Recursion shares the output set and a set of device and inode pairs
 * for the directories on the current path, which stops it on links that lead back up.
 */
#include "profile/children.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::profile");

namespace quorveld::profile {

namespace {

using Identity = std::pair<dev_t, ino_t>;

void skip(const std::filesystem::path& base_path, const std::string& error) {
  QV_DEBUG("Error walking the file tree, skipping.", field("base_path", debug_quoted(base_path.native())),
           field("e", error));
}

// Reads a directory's names whole before anything below it is opened, so the walk holds
// one directory handle at a time however deep the tree is.
bool list_names(const std::filesystem::path& dir, std::vector<std::string>& names, int& error) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    error = errno;
    return false;
  }
  // readdir returns null both at the end and on failure, so errno is cleared beforehand to tell
  // the two apart.
  errno = 0;
  while (struct dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may overwrite errno.
  error = errno;
  ::closedir(handle);
  return error == 0;
}

void walk(const std::filesystem::path& base_path, const std::filesystem::path& dir, const std::string& rel,
          std::set<Identity>& ancestors, FileSet& out) {
  std::vector<std::string> names;
  int error = 0;
  if (!list_names(dir, names, error)) {
    skip(base_path, sys_error(error, "reading directory {}", dir.native()).message());
    return;
  }
  for (const auto& name : names) {
    std::filesystem::path path = dir / name;
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    // stat follows links, so a link to a directory is walked like a directory and a dangling link
    // fails here.
    if (::stat(path.c_str(), &st) != 0) {
      skip(base_path, sys_error(errno, "reading metadata of {}", path.native()).message());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      out.insert(std::move(child_rel));
      continue;
    }
    Identity id{st.st_dev, st.st_ino};
    if (!ancestors.insert(id).second) {
      skip(base_path, fmt::format("file system loop found: {} points to an ancestor", path.native()));
      continue;
    }
    walk(base_path, path, child_rel, ancestors, out);
    // Only directories on the current path count as loops. With sibling links a and b to one
    // directory, both are walked, giving a/x and b/x.
    ancestors.erase(id);
  }
}

}  // namespace

FileSet collect_children(const std::filesystem::path& base_path) {
  FileSet out;
  struct stat st {};
  if (::stat(base_path.c_str(), &st) != 0) {
    skip(base_path, sys_error(errno, "reading metadata of {}", base_path.native()).message());
    return out;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.insert(std::string());
    return out;
  }
  // Seeded with the root so that a link back to it is caught without walking the tree a second
  // time.
  std::set<Identity> ancestors{{st.st_dev, st.st_ino}};
  walk(base_path, base_path, std::string(), ancestors, out);
  return out;
}

std::vector<std::string> intersection(const FileSet& a, const FileSet& b) {
  const FileSet& small = a.size() <= b.size() ? a : b;
  const FileSet& large = a.size() <= b.size() ? b : a;
  std::vector<std::string> common;
  for (const auto& path : small)
    if (large.contains(path)) common.push_back(path);
  return common;
}

}  // namespace quorveld::profile
