// Service endpoints at addresses no test reaches, for mechanisms that are built but not run.
#pragma once

#include <memory>
#include <optional>

#include "auth/mechanism.hpp"
#include "config/daemon_config.hpp"

namespace quorveld::auth::testing {

inline EndpointsHandle unreachable_endpoints() {
  return std::make_shared<config::SharedEndpoints>(ServiceEndpoints::from_options(
      Url::parse("https://api.invalid/"), std::nullopt, std::nullopt, Url::parse("https://install.invalid")));
}

}  // namespace quorveld::auth::testing
