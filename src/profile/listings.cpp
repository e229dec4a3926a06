/*
 * Turns the JSON text of the two package listings into plain structs. Each entry point hands the
 * text to json::from_str, which reaches the read_json overload of each nested type, and every path
 * goes through read_path, so a path that is not a JSON string is an error.
 */
#include "profile/listings.hpp"

namespace quorveld::profile {

namespace {

std::string read_path(const json::Reader& r) {
  if (r.kind() != json::Kind::String) r.invalid_type("path string");
  return r.read_string();
}

}  // namespace

void read_json(const json::Reader& r, ProfileElement& out) {
  auto paths = [&](const json::Reader& v) {
    // The paths are appended one by one, so an object that already held some must be emptied
    // first.
    out.store_paths.clear();
    v.for_each_element("a sequence", [&](const json::Reader& e) { out.store_paths.push_back(read_path(e)); });
  };
  json::read_struct(r, "ProfileElement", json::field_with("storePaths", json::Presence::Required, paths));
}

void read_json(const json::Reader& r, ProfileList& out) {
  json::read_struct(r, "ProfileList", json::field("elements", out.elements));
}

void read_json(const json::Reader& r, PackageInfo& out) {
  // A repeated output name keeps its last path.
  auto outputs = [&](const json::Reader& v) {
    out.outputs.clear();
    v.for_each_member("a map", [&](const json::Member& m) { out.outputs[std::string(m.key)] = read_path(m.value); });
  };
  json::read_struct(r, "PackageInfo", json::field_with("outputs", json::Presence::Default, outputs));
}

ProfileList read_profile_list(std::string_view text) { return json::from_str<ProfileList>(text); }

PackageInfos read_package_infos(std::string_view text) { return json::from_str<PackageInfos>(text); }

}  // namespace quorveld::profile
