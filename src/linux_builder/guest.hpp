// The native Linux builder's guest image: the kernel and initrd that Zephlar's outputs
// route names for a flake, made present in the local store (copied from the binary cache
// when missing) with out-links under the builder's state directory.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "linux_builder/copy.hpp"
#include "endpoints/service_endpoints.hpp"
#include "http_client/http_client.hpp"
#include "json/read.hpp"

namespace quorveld::linux_builder {

inline constexpr std::string_view default_state_dir = "/nix/var/quorvel/darwin-builder";

// The guest files of one system.
struct BuilderPackages {
  std::string initrd;
  std::string kernel;
  friend bool operator==(const BuilderPackages&, const BuilderPackages&) = default;
};
void read_json(const json::Reader& r, BuilderPackages& out);
// {"initrd":"…","kernel":"…"}
std::string to_json(const BuilderPackages& packages);
// BuilderPackages { initrd: "…", kernel: "…" }
std::string debug(const BuilderPackages& packages);

// The outputs route's answer: {"packages": {"<system>": BuilderPackages, …}}.
struct Outputs {
  std::map<std::string, BuilderPackages> packages;
};
void read_json(const json::Reader& r, Outputs& out);

// /nix/var/quorvel/darwin-builder/kernel/Image and …/initrd/initrd.
std::string default_kernel_path();
std::string default_initrd_path();

struct GuestOptions {
  std::shared_ptr<http::HttpClient> http;
  std::filesystem::path state_dir = std::string(default_state_dir);
  std::filesystem::path token_path;  // the stored Zephlar token
  CopyOptions copy;
};

// GET f/{owner}/{repo}/{version}/outputs on the API with the stored token; the x86_64-linux
// entry's kernel and initrd (both must be store paths) are copied when the path or its
// out-link is missing, under an exclusive lock on fetch.lock that a second caller does not
// wait for. Yields the files inside the store paths: <initrd>/initrd and <kernel>/Image.
boost::asio::awaitable<BuilderPackages> fetch_guest_ref(const ServiceEndpoints& endpoints, std::string owner,
                                                        std::string repo, std::string version, GuestOptions options);

}  // namespace quorveld::linux_builder
