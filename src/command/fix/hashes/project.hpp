// What kind of project `fix hashes` works on (a git work tree or a part of one, a
// directory outside any work tree, or one file) and which of its files can hold hashes:
// the ".nix", ".json" and ".toml" files git tracks, or that a walk of the directory finds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorveld::command::fix::hashes {

struct ListingEntry {
  std::filesystem::path full;     // read and written
  std::filesystem::path display;  // shown, and written into the report
  friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};

class Project {
 public:
  struct Git {
    std::filesystem::path workdir;
    std::optional<std::filesystem::path> subdir;  // the root relative to workdir
  };
  struct Unversioned {
    std::filesystem::path directory;
  };
  struct SingleFile {
    std::filesystem::path path;
  };
  using Variant = std::variant<Git, Unversioned, SingleFile>;

  explicit Project(Variant v) : value(std::move(v)) {}

  // `dir` is absolute and free of symbolic links. Git when a ".git" is found at `dir` or
  // above it on the same file system, else Unversioned; throws a Report for a ".git"
  // without a work tree.
  static Project try_from_root(const std::filesystem::path& dir);

  boost::asio::awaitable<std::vector<ListingEntry>> list_files() const;

  Variant value;
};

// `git -C git_dir ls-files -z` for the candidate extensions below `subdir`.
boost::asio::awaitable<std::vector<ListingEntry>> list_git_files(const std::filesystem::path& git_dir,
                                                                const std::optional<std::filesystem::path>& subdir);
// The walk of a directory outside git: symbolic links are neither listed nor entered.
std::vector<ListingEntry> list_unversioned_files(const std::filesystem::path& dir);

// The arguments after "git": "-C", dir, "ls-files", "-z" and the three pathspecs.
std::vector<std::string> ls_files_arguments(const std::filesystem::path& git_dir,
                                            const std::optional<std::filesystem::path>& subdir);

std::string debug(const Project& project);
std::string debug(const ListingEntry& entry);
std::string debug(const std::vector<ListingEntry>& listing);

}  // namespace quorveld::command::fix::hashes
