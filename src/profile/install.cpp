/*
 * Installs packages by preparing a scratch profile and switching to it at the end. The paths are
 * fetched first and the backend is picked from the profile's manifest; then the new packages are
 * checked against each other, the scratch profile is set to the current profile's content,
 * installed packages that share files with new ones are removed, and the new ones are added. The
 * commands that list, remove and install name only the scratch profile. Both temporary directories
 * are owned by objects on the coroutine frames, so they go away on success and on error alike.
 */
#include "profile/install.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "json/error.hpp"
#include "profile/children.hpp"
#include "profile/error.hpp"
#include "profile/listings.hpp"
#include "profile/switch.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::profile");

namespace quorveld::profile {

// Describes an environment with no packages, made by nix's built-in builder, whose manifest file
// holds an empty list. The `builtin` system keeps it independent of the machine's platform.
const std::string_view empty_environment_expression =
    "\n"
    "                    derivation {\n"
    "                        name = \"user-environment\";\n"
    "                        system = \"builtin\";\n"
    "                        builder = \"builtin:buildenv\";\n"
    "                        derivations = [];\n"
    "                        manifest = builtins.toFile \"env-manifest.nix\" \"[]\";\n"
    "                    }\n"
    "                ";

namespace {

// A fresh directory in the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the pattern would land in the root directory.
    std::string pattern = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) + "/quorveld-profile-XXXXXX";
    // mkdtemp fills in the trailing X characters in place, so it needs the string's own writable
    // buffer. When it fails, the throw leaves the object unconstructed and the destructor does not
    // run.
    if (::mkdtemp(pattern.data()) == nullptr) throw Error::create_temp_dir(errno);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    // The overload with an error code does not report failures by throwing, which matters because
    // this destructor may run while another error is unwinding.
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would be a second owner, and the first one destroyed would delete the directory under
  // the other.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_form(items[i]);
  }
  return out + "]";
}

// Compares each new package with the union of those before it, so the later of two clashing
// packages is the one named in the error. If the first and third both hold bin/x, the third is
// reported. A path that holds files also conflicts with itself when it is listed twice.
void check_new_paths(const Profile& profile) {
  FileSet seen;
  for (const auto& path : profile.packages) {
    FileSet files = collect_children(path);
    std::vector<std::string> common = intersection(files, seen);
    if (!common.empty()) throw Error::path_conflict(path, common);
    // No file is shared at this point, so merge moves every entry over without leaving duplicates
    // behind.
    seen.merge(files);
  }
}

// Installed packages of the scratch profile by element name (nix profile) or output path
// (nix-env), each with its files.
boost::asio::awaitable<std::map<std::string, FileSet>> installed_packages(const Profile& profile, Backend backend,
                                                                          const std::filesystem::path& scratch) {
  process::Command list = nix_command(profile, backend == Backend::NixProfile ? "nix" : "nix-env");
  if (backend == Backend::NixProfile) {
    for (const char* arg : {"profile", "list", "--profile"}) list.args.emplace_back(arg);
    list.args.push_back(scratch.native());
    list.args.emplace_back("--json");
  } else {
    list.args.emplace_back("--profile");
    list.args.push_back(scratch.native());
    for (const char* arg : {"--query", "--installed", "--out-path", "--json"}) list.args.emplace_back(arg);
  }
  list.stdin_mode = process::Stdio::null;
  std::string description = backend == Backend::NixProfile ? "nix profile list'ing installed packages"
                                                            : "nix-env --query'ing installed packages";
  process::Captured output = co_await run_nix_checked(std::move(list), std::move(description));
  std::map<std::string, FileSet> installed;
  try {
    if (backend == Backend::NixProfile) {
      for (auto& [name, element] : read_profile_list(output.stdout_text).elements) {
        FileSet& files = installed[name];
        // An element may have several store paths. Their files are pooled under its name because
        // removal also works on the whole element.
        for (const auto& store_path : element.store_paths) files.merge(collect_children(store_path));
      }
    } else {
      for (auto& [name, info] : read_package_infos(output.stdout_text))
        for (auto& [output_name, path] : info.outputs) installed[path] = collect_children(path);
    }
  } catch (const json::Error& e) {
    throw Error::deserialization(e);
  }
  co_return installed;
}

// `key` must come from installed_packages run with the same backend: an element name for nix
// profile, an output path for nix-env. `conflicts` is only logged.
boost::asio::awaitable<void> remove_package(const Profile& profile, Backend backend, const std::filesystem::path& scratch,
                                            const std::string& key, const std::vector<std::string>& conflicts) {
  process::Command remove = nix_command(profile, backend == Backend::NixProfile ? "nix" : "nix-env");
  std::string description;
  if (backend == Backend::NixProfile) {
    QV_DEBUG("Uninstalling element from the scratch profile due to conflicts",
             field("temporary_profile", quoted_form(scratch.native())), field("element", quoted_form(key)),
             field("conflicts", debug_list(conflicts)));
    for (const char* arg : {"profile", "remove", "--profile"}) remove.args.emplace_back(arg);
    remove.args.push_back(scratch.native());
    remove.args.push_back(key);
    description = "nix profile remove'ing conflicting package " + quoted_form(key);
  } else {
    QV_DEBUG("Uninstalling path from the scratch profile due to conflicts",
             field("temporary_profile", quoted_form(scratch.native())), field("root_path", quoted_form(key)),
             field("conflicts", debug_list(conflicts)));
    remove.args.emplace_back("--profile");
    remove.args.push_back(scratch.native());
    remove.args.emplace_back("--uninstall");
    remove.args.push_back(key);
    description = "nix-env --uninstall'ing conflicting package " + quoted_form(key);
  }
  co_await run_nix_checked(std::move(remove), std::move(description));
}

boost::asio::awaitable<void> install_path(const Profile& profile, Backend backend, const std::filesystem::path& scratch,
                                          const std::string& path) {
  process::Command install = nix_command(profile, backend == Backend::NixProfile ? "nix" : "nix-env");
  if (backend == Backend::NixProfile) {
    for (const char* arg : {"profile", "install", "--profile"}) install.args.emplace_back(arg);
    install.args.push_back(scratch.native());
  } else {
    install.args.emplace_back("--profile");
    install.args.push_back(scratch.native());
    install.args.emplace_back("--install");
  }
  install.args.push_back(path);
  process::Captured output =
      co_await run_nix(std::move(install), "Adding the package " + quoted_form(path) + " to the profile");
  // Uses the unchecked run_nix so that a failing exit becomes an AddPackage error carrying the
  // path and the captured output.
  if (!output.status.success()) throw Error::add_package(path, output);
}

boost::asio::awaitable<void> run_backend(const Profile& profile, Backend backend, bool explicit_profile) {
  // Needs nothing but the packages' files, so clashing input is refused before a scratch directory
  // or a command is made.
  check_new_paths(profile);

  ScratchDir scratch_dir;
  std::filesystem::path scratch = scratch_dir.path() / "profile";

  // Runs `nix` for both backends. The out-link makes the scratch profile exist even when there is
  // no current profile to copy from.
  process::Command empty = nix_command(profile, "nix");
  for (const char* arg : {"build", "--expr"}) empty.args.emplace_back(arg);
  empty.args.emplace_back(empty_environment_expression);
  empty.args.emplace_back("--out-link");
  empty.args.push_back(scratch.native());
  co_await run_nix_checked(std::move(empty), "nix build-ing an empty profile");

  // A profile that does not resolve (not made yet) is not an error: the scratch profile
  // then starts empty.
  std::error_code ec;
  // Follows the whole chain of links, such as profile to profile-7-link to a store path, so the
  // scratch profile is set to the final target and not to a link that may move.
  std::filesystem::path canonical = std::filesystem::canonical(profile.profile_path, ec);
  if (!ec) co_await set_profile_to(profile, canonical, scratch);

  // Must follow the switch above: listed earlier, the scratch profile would still look empty and
  // no conflict would be found.
  std::map<std::string, FileSet> installed = co_await installed_packages(profile, backend, scratch);

  for (const auto& path : profile.packages) {
    FileSet files = collect_children(path);
    // The map is a snapshot from before the loop. Packages added in earlier rounds need no entry,
    // because check_new_paths has already shown that the new ones share no files.
    for (const auto& [key, installed_files] : installed) {
      std::vector<std::string> common = intersection(files, installed_files);
      // One shared file is enough to remove the whole installed package, and this happens before
      // the install so that the two never sit side by side in the scratch profile.
      if (!common.empty()) co_await remove_package(profile, backend, scratch, key, common);
    }
    co_await install_path(profile, backend, scratch, path);
  }

  std::optional<std::filesystem::path> switched;
  // Without an explicit profile the target stays empty, which leaves the choice to set_profile_to.
  if (explicit_profile) switched = profile.profile_path;
  co_await set_profile_to(profile, scratch, std::move(switched));
}

}  // namespace

Backend choose_backend(const Profile& profile) {
  struct stat st {};
  // Any stat failure, including a profile that does not exist yet, selects nix-env.
  return ::stat((profile.profile_path / "manifest.json").c_str(), &st) == 0 ? Backend::NixProfile : Backend::NixEnv;
}

boost::asio::awaitable<void> install_packages(const Profile& profile, std::optional<Url> root,
                                              AuthenticationState auth_state, bool explicit_profile, Pause pause) {
  // Lives until the installation has finished, so the out-links of the copied paths stay in place
  // while those paths are being added.
  ScratchDir fetch_dir;
  co_await fetch_all_packages(profile, fetch_dir.path(), auth_state, std::move(root), std::move(pause));
  co_await run_backend(profile, choose_backend(profile), explicit_profile);
}

}  // namespace quorveld::profile
