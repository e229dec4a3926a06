// The addresses of the outside services for one run: the Zephlar API, web front end and
// binary cache, and the installer service. Built once per command, from config.json's
// root when set, else from the command-line options and the built-in defaults.
#pragma once

#include <optional>
#include <string>

#include "base/url.hpp"

namespace quorveld {

// The public host of the Zephlar service that the defaults are made from.
inline constexpr std::string_view zephlar_default_host = "zephlar.com";

// The built-in address of the installer service.
inline constexpr std::string_view default_install_addr = "https://install.quorvelhaus.com/";

struct ServiceEndpoints {
  Url zephlar_api_addr;
  Url zephlar_frontend_addr;
  Url zephlar_cache_addr;
  Url install_quorvelhaus_addr;

  // Each address given is used unchanged; each one missing takes its default on its own.
  static ServiceEndpoints from_options(const std::optional<Url>& api, const std::optional<Url>& frontend,
                                       const std::optional<Url>& cache, const Url& install);

  // The API and cache addresses from the root's host alone (always https, no port or
  // path); the front end is the root itself. Throws a Report when the root has no host
  // or a derived address does not parse.
  static ServiceEndpoints from_root(const Url& root, const Url& install);

  static Url default_api_addr();
  static Url default_frontend_addr();
  static Url default_cache_addr();
};

// "ServiceEndpoints { zephlar_api_addr: Url(\"...\"), ... }", passwords redacted.
std::string debug(const ServiceEndpoints& endpoints);

}  // namespace quorveld
