/*
 * Accepts text only if it names an entry directly inside the store, leaving the check of the base
 * name to StorePath. require_store_path returns the path rebuilt from the parsed value.
 */
#include "profile/store_path.hpp"

#include "base/report.hpp"
#include "profile/error.hpp"

namespace quorveld::profile {

boost::system::result<nix_proto::StorePath, nix_proto::path::Error> parse_full_store_path(std::string_view text) {
  std::string prefix = std::string(nix_proto::kStoreDir) + "/";
  if (!text.starts_with(prefix)) return nix_proto::path::Error::NotAStorePath;
  std::string_view base = text.substr(prefix.size());
  // A path below a store entry, such as one ending in "/bin/tool", is refused here.
  if (base.find('/') != std::string_view::npos) return nix_proto::path::Error::NotAStorePath;
  return nix_proto::StorePath::new_from_base_name(base);
}

std::string require_store_path(std::string_view text, std::string_view what) {
  auto parsed = parse_full_store_path(text);
  if (!parsed)
    throw report("{} {} is not a store path: {}", what, quoted_form(text), nix_proto::path::message(parsed.error()));
  return parsed->full_path();
}

}  // namespace quorveld::profile
