// The service addresses that the configuration reads: the Zephlar API, front end and
// cache, and the installer. Stands in for the command line's endpoints type, which has the
// same four fields, until the configuration takes that type directly.
#pragma once

#include "base/url.hpp"

namespace quorveld::config {

struct ServiceEndpoints {
  Url zephlar_api_addr;
  Url zephlar_frontend_addr;
  Url zephlar_cache_addr;
  Url install_quorvelhaus_addr;
};

}  // namespace quorveld::config
