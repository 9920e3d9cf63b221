// The build constants the console's version line, the `sys` version file and
// the update check share.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr std::string_view VERSION = "1.1.0";
inline constexpr std::uint32_t BUILD = 183;
