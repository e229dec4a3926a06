// The program's own name and version, as every part of it reports them.
#pragma once

#include <string_view>

namespace quorveld {

inline constexpr std::string_view program_name = "quorveld";
inline constexpr std::string_view program_version = "3.22.5";

}  // namespace quorveld
