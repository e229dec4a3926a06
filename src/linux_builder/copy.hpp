// Copying one store path of the builder's guest image (its kernel or initrd) from the
// Zephlar binary cache with `nix copy`, which leaves an out-link to it.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "endpoints/service_endpoints.hpp"

namespace quorveld::linux_builder {

inline constexpr std::string_view default_netrc_path = "/nix/var/quorvel/netrc";

struct CopyOptions {
  std::filesystem::path nix_bin;  // the directory holding nix
  std::filesystem::path netrc = std::string(default_netrc_path);
};

// nix copy --option narinfo-cache-negative-ttl 0 --from <cache> --out-link <out_link>
// --netrc-file <netrc> <thing>. A failure to start is the system's error; an unsuccessful
// end is "failed to copy {thing} from Zephlar Cache:\nstdout: {}\nstderr: {}". The child is
// left to finish when the caller gives up on it.
boost::asio::awaitable<void> fetch_from_zephlar_cache(ServiceEndpoints endpoints, std::filesystem::path out_link,
                                                      std::filesystem::path thing, CopyOptions options);

}  // namespace quorveld::linux_builder
