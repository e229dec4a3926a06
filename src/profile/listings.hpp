// Readers of the two listings of installed packages: `nix profile list --json` and
// `nix-env --query --installed --out-path --json`. Both come from a child's standard output
// and are read strictly (one document; a known key twice is an error; unknown keys skipped).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"

namespace quorveld::profile {

struct ProfileElement {
  std::vector<std::string> store_paths;  // "storePaths", required
};

struct ProfileList {
  std::map<std::string, ProfileElement> elements;  // "elements", required
};

struct PackageInfo {
  std::map<std::string, std::string> outputs;  // "outputs": output name to path; empty when absent
};

using PackageInfos = std::map<std::string, PackageInfo>;

void read_json(const json::Reader& r, ProfileElement& out);
void read_json(const json::Reader& r, ProfileList& out);
void read_json(const json::Reader& r, PackageInfo& out);

// Throw json::Error.
ProfileList read_profile_list(std::string_view text);
PackageInfos read_package_infos(std::string_view text);

}  // namespace quorveld::profile
