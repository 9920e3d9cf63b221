// The build number of one kernel image, given by the build (see base/version.hpp).
#include "base/version.hpp"

const std::uint32_t BUILD = KEST_BUILD_NUMBER;
