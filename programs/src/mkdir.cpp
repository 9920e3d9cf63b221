// mkdir: makes each named directory.
#include "tools.hpp"

std::int32_t kest_program_main(kest::Bytes args) {
    return tools::per_path("mkdir", "DIR...", "cannot create", args, [](kest::Bytes p) {
        auto w = tools::where(p);
        return tools::Sys::mkdir(w.code, w.path).ok();
    });
}
