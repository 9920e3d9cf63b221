// The exec call: start another /bin program as a child task under the
// caller's identity, wait for it, and hand back its exit code and output.
#include "program/exec.hpp"

#include "kest_cert/authz.hpp"
#include "program/bin.hpp"
#include "syscalls/syscalls.hpp"
#include "task/sched.hpp"

namespace syscalls {

std::int64_t sys_exec(u64 name_addr, u64 lens, u64 args_addr, u64 out_addr, u64 out_cap) {
    const ExecLens l = exec_lens(lens);
    auto name = user_span(name_addr, l.name);
    auto args = user_span(args_addr, l.args);
    auto out = user_span(out_addr, out_cap);
    if (!name || !args || !out) return FAIL;
    if (!kest_cert::authz::valid_utf8(*name)) return FAIL;
    auto entry = bin::lookup(Bytes(*name));
    if (!entry) return FAIL;
    // Grants are not consulted: any program may start any verified program.
    if (!program::verify_named(*name, *entry)) return FAIL;
    u8 kargs[EXEC_ARGS_MAX];
    const std::size_t n = args->size() < EXEC_ARGS_MAX ? args->size() : EXEC_ARGS_MAX;
    for (std::size_t i = 0; i < n; ++i) kargs[i] = (*args)[i];
    auto child = sched::spawn_program(entry->image, Bytes(kargs, n), snapshot_current().name, true);
    if (!child) return FAIL;
    // A child that never asks for the processor gets no tick on top of it, so
    // the wait itself looks for Ctrl-C.
    while (!sched::is_free(*child)) wait_turn();
    const std::int32_t code = sched::child_exit_code(*child);
    const std::size_t got = sched::take_capture(*child, *out);
    sched::release_child(*child);
    return exec_result(code, got);
}

}  // namespace syscalls
