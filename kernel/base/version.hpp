// The build constants the console's version line, the `sys` version file and
// the update check share.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr std::string_view VERSION = "1.1.0";
// The build number, a setting of each kernel image (the CMake option KEST_BUILD,
// 183 unless a build says otherwise), so one set of objects serves images of
// several builds: base/build_number.cpp is compiled per image.
extern const std::uint32_t BUILD;
