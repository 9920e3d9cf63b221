// rmdir: removes each named empty directory.
#include "tools.hpp"

std::int32_t kest_program_main(kest::Bytes args) {
    return tools::per_path("rmdir", "DIR...", "cannot remove", args, [](kest::Bytes p) {
        auto w = tools::where(p);
        return tools::Sys::rmdir(w.code, w.path).ok();
    });
}
