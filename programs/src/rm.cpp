// rm: deletes each named file.
#include "tools.hpp"

std::int32_t kest_program_main(kest::Bytes args) {
    return tools::per_path("rm", "FILE...", "cannot remove", args, [](kest::Bytes p) {
        auto w = tools::where(p);
        return tools::Sys::remove(w.code, w.path).ok();
    });
}
