// Store paths received from outside (a server's answer, a downloaded expression) checked
// before they reach a Nix command line: only "/nix/store/<hash>-<name>" passes, so no such
// text can become an option or name anything outside the store.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "nix_proto/path.hpp"

namespace quorveld::profile {

// The full path "/nix/store/<32 base32 characters>-<name>" and nothing else.
boost::system::result<nix_proto::StorePath, nix_proto::path::Error> parse_full_store_path(std::string_view text);

// The path, or a Report "{what} {quoted text} is not a store path: {reason}".
std::string require_store_path(std::string_view text, std::string_view what);

}  // namespace quorveld::profile
