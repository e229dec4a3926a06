// The daemon's authentication state as its status answer names it: the profile
// operations choose the source of store paths by it.
#pragma once

#include "api_bodies/status.hpp"

namespace quorveld::profile {

using quorveld::AuthenticationState;

}  // namespace quorveld::profile
