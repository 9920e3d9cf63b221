// mv: moves or renames one entry inside the user's own areas.
#include "tools.hpp"

std::int32_t kest_program_main(kest::Bytes args) {
    auto p = tools::two_paths(args);
    if (!p.ok) {
        kest_rt::out("usage: mv FROM TO\n");
        return 2;
    }
    auto from = tools::where(p.from), to = tools::where(p.to);
    if (!tools::Sys::mv(from.code, from.path, to.code, to.path))
        return tools::fail("mv", "cannot move", p.from);
    return 0;
}
