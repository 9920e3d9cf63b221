// program::exec: lookup, redirection file, manifest check, acting identity,
// inline run, session log.
#include "program/exec.hpp"

#include "base/hooks.hpp"
#include "hal/serial.hpp"
#include "program/elf.hpp"
#include "task/process.hpp"
#include "trust/manifest.hpp"
#include "trust/users.hpp"

namespace program {

std::size_t push(std::uint8_t* buf, std::size_t cap, std::size_t pos, Bytes bytes) {
    for (std::size_t i = 0; i < bytes.size() && pos < cap; ++i) buf[pos++] = bytes[i];
    return pos;
}

bool name_matches(Bytes tool, Bytes manifest) {
    namespace L = kest_cert::manifest_layout;
    if (manifest.size() < L::NAME + kest_cert::NAME_LEN) return false;
    auto want =
        kest_cert::pad_name(std::string_view(reinterpret_cast<const char*>(tool.data()), tool.size()));
    return kest::ct_equal(want, manifest.subspan(L::NAME, kest_cert::NAME_LEN));
}

kest::Result<kest_cert::Manifest, kest_cert::VerifyError> verify_named(Bytes tool, const bin::Entry& entry) {
    auto r = manifest::verify_program(entry.manifest, entry.image);
    if (!r) return r;
    if (!name_matches(tool, entry.manifest)) return kest::Err{kest_cert::VerifyError::BadSignature};
    return r;
}

void log_run(std::uint8_t slot, Bytes tool) {
    std::uint8_t line[LOG_LINE];
    std::size_t n = push(line, LOG_LINE, 0, kest::as_bytes("ran ", 4));
    n = push(line, LOG_LINE, n, tool);
    n = push(line, LOG_LINE, n, kest::as_bytes("\n", 1));
    (void)vfs::write(slot, vfs::Dir::Logs, kest::as_bytes("session.log", 11), Bytes(line, n), true);
}

kest::Result<Done, ExecErr> exec(std::string_view user, Bytes tool, Bytes args,
                                 std::optional<Redirect> redirect) {
    auto entry = bin::lookup(tool);
    if (!entry) return kest::Err{ExecErr::UnknownTool};
    const std::optional<std::uint8_t> slot = users::index(user);
    bool lost = false;
    if (redirect) {
        if (redirect->dir != vfs::Dir::Files) return kest::Err{ExecErr::RedirectDenied};
        // Anyone but root who names another owner would write their own file
        // of that name instead, without a word: refused before anything is written.
        const bool root = users::is_root(user);
        if (!root && redirect->owner && redirect->owner != slot) return kest::Err{ExecErr::RedirectForeign};
        auto target = redirect->owner && root ? redirect->owner : slot;
        if (!target)
            lost = true;
        else if (!redirect->append)
            lost = !vfs::write(*target, vfs::Dir::Files, redirect->path, {}, false);
    }
    if (auto v = verify_named(tool, *entry); !v) return kest::Err{integrity(v.error())};
    if (!process::claim_window()) {
        hal::serial::print_bytes(process::WINDOW_BUSY);
        return kest::Err{ExecErr::LoadFailed};
    }
    hooks::act_as(user, slot, redirect ? &*redirect : nullptr);
    auto ran = elf::load_and_run(entry->image, args);
    lost = hooks::act_done() || lost;
    process::release_window();
    if (!ran) return kest::Err{ExecErr::LoadFailed};
    if (slot) log_run(*slot, tool);
    return Done{lost};
}

}  // namespace program
