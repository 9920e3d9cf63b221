// The console's machine-free half: text helpers, history, texts, paths, cd/pwd
// and the enabled-services record.
#include "console/console.hpp"

#include "kest/shown.hpp"
#include "kest_cert/authz.hpp"
#include "trust/users.hpp"

namespace console {

namespace {

// Blank means space or tab, nothing else. trim and split_redirect honour both, while
// split_first_word cuts words only at a space.
bool is_blank(u8 c) { return c == ' ' || c == '\t'; }
bool same(Bytes a, std::string_view t) { return kest::equal(a, b(t)); }
bool starts_with(Bytes a, std::string_view t) { return a.size() >= t.size() && same(a.first(t.size()), t); }

// Appends bytes to out at *n while they fit; the rest is dropped.
void put(MutBytes out, std::size_t& n, Bytes src) {
    // n stops advancing at out.size(), so once the buffer is full later calls change nothing.
    // Callers can chain put calls unchecked and return n as the length.
    for (u8 c : src)
        if (n < out.size()) out[n++] = c;
}

// The same for a name, shown (kest/shown.hpp).
void put_name(MutBytes out, std::size_t& n, Bytes name) {
    kest::put_shown(name, [&](Bytes piece) { put(out, n, piece); });
}

}  // namespace

const std::string_view HELP_TEXT =
    "commands:\n"
    "  <tool> [args]              run a tool in your core namespace (or a direct grant)\n"
    "  <service> <tool> [args]    run a tool via a service (cluster) grant\n"
    "  ... > files/<name>         redirect output into your files/\n"
    "  run <file>                 execute a file of commands (shell script)\n"
    "  history                    recent commands (also \u2191/\u2193 at the prompt)\n"
    "  whoami | su <u> <pw> | logout | ps | cd <dir> | free | df | help | quit\n"
    "  (over SSH: full-screen tools like `quill` work; `ssh <box> '<cmd>'` runs one command)\n";

const std::string_view ADMIN_USAGE =
    "usage:\n"
    "  admin user create <name> <password>\n"
    "  admin grant <user> <cap> tool|cluster\n"
    "  admin service create <name>   |   admin service list\n"
    "  admin reboot   restart the machine\n"
    "  admin upgrade http://host/img  pull a new OS image onto the boot disk + reboot\n";

// Narrows a window from both ends; the second loop stops at lo, so all-blank input gives an empty
// view. No bytes are copied: the result points into v's buffer, and redact relies on that when it
// subtracts pointers.
Bytes trim(Bytes v) {
    std::size_t lo = 0, hi = v.size();
    while (lo < hi && is_blank(v[lo])) ++lo;
    while (hi > lo && is_blank(v[hi - 1])) --hi;
    return v.subspan(lo, hi - lo);
}

// The text is a view into v and lasts only as long as those bytes do.
std::string_view s(Bytes v) {
    if (!kest_cert::authz::valid_utf8(v)) return "<non-utf8>";
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// Expects a trimmed line, since a leading space gives an empty first word. "su bob pw" splits into
// "su" and "bob pw", and a second call on the rest peels off "bob".
Split split_first_word(Bytes line) {
    for (std::size_t i = 0; i < line.size(); ++i)
        if (line[i] == ' ') return {line.first(i), trim(line.subspan(i + 1))};
    return {line, Bytes()};
}

// Only the first '/' is consumed, so "a//b" gives "a" and "/b". "a" and "a/" both give an empty
// rest and cannot be told apart afterwards.
Split split_seg(Bytes p) {
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i] == '/') return {p.first(i), p.subspan(i + 1)};
    return {p, Bytes()};
}

RedirectSplit split_redirect(Bytes line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        // A '>' glued to the byte before it belongs to the command: "a>b" has no redirection, "a
        // >b" has one.
        if (line[i] != '>' || (i > 0 && !is_blank(line[i - 1]))) continue;
        const bool append = i + 1 < line.size() && line[i + 1] == '>';
        // For "ls >> files/x", i is 3, append is true and from is 5, which leaves "files/x". A
        // bare "ls >" still returns a Redirect, with an empty target.
        const std::size_t from = i + (append ? 2 : 1);
        return {trim(line.first(i)), Redirect{trim(line.subspan(from)), append}};
    }
    return {line, std::nullopt};
}

std::optional<u8> hexval(u8 c) {
    if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<u8>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<u8>(c - 'A' + 10);
    return std::nullopt;
}

// Needs exactly 64 hex digits, in either case. out is filled while reading, so after a false
// result it may hold part of a key and must not be used.
bool parse_hex32(Bytes text, std::array<u8, KEY_BYTES>& out) {
    if (text.size() != 2 * KEY_BYTES) return false;
    for (std::size_t i = 0; i < KEY_BYTES; ++i) {
        auto hi = hexval(text[2 * i]);
        auto lo = hexval(text[2 * i + 1]);
        if (!hi || !lo) return false;
        // The high digit comes first: "a7" gives 10 * 16 + 7 = 167. The largest pair, "ff", gives
        // 255, so the cast loses nothing.
        out[i] = static_cast<u8>(*hi * 16 + *lo);
    }
    return true;
}

// Returns the first rule broken, as a phrase for a message. The limit counts bytes, not
// characters, so accented text reaches it sooner.
std::optional<std::string_view> name_problem(Bytes name) {
    if (name.empty()) return "empty";
    if (name.size() > NAME_BYTES) return "longer than 32 bytes";
    for (u8 c : name) {
        if (c == '/') return "contains '/'";
        if (c == ' ' || c == '\t') return "contains a blank";
        if (kest::is_control(c)) return "contains a control byte";
    }
    // The loop above looks at single bytes and cannot notice a broken multi-byte sequence, so the
    // name is also checked as a whole.
    if (!kest_cert::authz::valid_utf8(name)) return "not UTF-8 text";
    return std::nullopt;
}

std::optional<std::string_view> identity_name_problem(Bytes name) {
    if (auto why = name_problem(name)) return why;
    // "*" is the audience everyone, "." and ".." are path steps, and ':' and
    // '\' separate an owner from a path: such an identity could not be named.
    if (same(name, "*") || same(name, ".") || same(name, "..")) return "reserved";
    for (u8 c : name) {
        if (c == ':') return "contains ':'";
        if (c == '\\') return "contains '\\'";
    }
    return std::nullopt;
}

// ---- History ----

std::size_t redact(Bytes line, MutBytes out) {
    // Matching on the trimmed line means blanks typed before "su" do not keep the command from
    // being recognised.
    const Bytes t = trim(line);
    Split w = split_first_word(t);
    Bytes secret;
    if (same(w.first, "su")) {
        // Everything after the user name counts as the secret, so a password containing spaces is
        // hidden whole. "su bob" alone leaves it empty.
        secret = split_first_word(w.rest).rest;
    } else if (same(w.first, "admin")) {
        Split sub = split_first_word(w.rest);
        Split verb = split_first_word(sub.rest);
        if (same(sub.first, "user") && same(verb.first, "create")) secret = split_first_word(verb.rest).rest;
    }
    std::size_t n = 0;
    if (secret.empty()) {
        put(out, n, line);
        return n;
    }
    // secret is a view into line, so the pointer difference is its offset: 7 in "su bob pw", which
    // is kept as "su bob ***". Working on a copy of the line would break this subtraction.
    put(out, n, line.first(static_cast<std::size_t>(secret.data() - line.data())));
    put(out, n, b(HIDDEN));
    return n;
}

// The 17th line (count 16) lands in slot 0 again and replaces the oldest. count keeps growing, so
// it is not the number of lines held. Text beyond 256 bytes is dropped by put.
void History::add(Bytes line) {
    const std::size_t slot = count % HISTORY_LINES;
    lens[slot] = redact(line, MutBytes(lines[slot]));
    ++count;
}

// k counts back from the newest line, which is 1. With count 20, k = 1 reads slot 19 % 16 = 3 and
// k = 16 reads slot 4, the oldest. A k of 0 or past the lines held gives none.
std::optional<std::size_t> History::recent(std::size_t k, MutBytes out) const {
    const std::size_t n = count < HISTORY_LINES ? count : HISTORY_LINES;
    if (k == 0 || k > n) return std::nullopt;
    const std::size_t slot = (count - k) % HISTORY_LINES;
    const std::size_t m = lens[slot] < out.size() ? lens[slot] : out.size();
    kest::copy(out, Bytes(lines[slot], m));
    return m;
}

// ---- Metrics block ----

void metrics_head(Out& o, const MetricsFigures& f) {
    constexpr u64 MIB = 1'048'576;
    constexpr u64 FRAME = 4096;
    // The load figures are synthetic: 0.12 a task, three times.
    const u64 load = static_cast<u64>(f.tasks) * 12;
    say(o, "##LOAD##\n");
    // load is in hundredths: 9 tasks give 108, printed as 1.08. Without {:02} that would read 1.8.
    say(o, "{}.{:02} {}.{:02} {}.{:02} {}/{} 1000\n", load / 100, load % 100, load / 100, load % 100,
        load / 100, load % 100, f.tasks, f.tasks);
    say(o, "##NPROC##\n1\n");
    const u64 total = f.total_ram / MIB;
    // Saturates instead of wrapping when the product would not fit in 64 bits. The memory line
    // below then shows 0 used, because free exceeds total.
    const u64 free_bytes = f.free_frames > ~u64{0} / FRAME ? ~u64{0} : f.free_frames * FRAME;
    const u64 free = free_bytes / MIB;
    say(o, "##MEM##\n{} {}\n", total, free > total ? 0 : total - free);
    say(o, "##DISK##\n1%\n");
    say(o, "##UP##\nup {} minutes\n", f.ticks / 6000);
    say(o, "##PROCS##\nCOMMAND         %CPU %MEM\n");
}

void metrics_row(Out& o, u32 r, std::size_t id, bool program, std::string_view label) {
    // Id 0 is shown as the console whatever its label; after that a label wins, and the kind is
    // only the fallback.
    const std::string_view name = id == 0          ? std::string_view("console")
                                  : !label.empty() ? label
                                  : program        ? std::string_view("process")
                                                   : std::string_view("service");
    // Both figures are tenths derived from the row number alone: row 1 gives 24 and 35, printed as
    // 2.4 and 3.5. The comparison guards the unsigned subtraction, which would wrap below zero.
    const u32 c = 6 * r > 30 ? 0 : 30 - 6 * r;
    const u32 m = 5 * r > 40 ? 0 : 40 - 5 * r;
    say(o, "{:<15} {}.{} {}.{}\n", name, c / 10, c % 10, m / 10, m % 10);
}

void metrics_end(Out& o) { say(o, "##END##\n"); }

// ---- Paths ----

std::string_view dir_name(vfs::Dir d) {
    switch (d) {
        case vfs::Dir::Files:
            return "files";
        case vfs::Dir::Logs:
            return "logs";
        case vfs::Dir::Tmp:
            return "tmp";
        case vfs::Dir::Mnt:
            return "mnt";
    }
    return "files";
}

namespace {

// absolute passes true for with_mnt and data_area passes false, so "mnt" below /data/<user>/ is an
// ordinary name inside files.
std::optional<vfs::Dir> area_word(Bytes w, bool with_mnt) {
    if (same(w, "files")) return vfs::Dir::Files;
    if (same(w, "logs")) return vfs::Dir::Logs;
    if (same(w, "tmp")) return vfs::Dir::Tmp;
    if (with_mnt && same(w, "mnt")) return vfs::Dir::Mnt;
    return std::nullopt;
}

// Area and path below /data/<user>/: an area word, nothing, or a path in files.
std::pair<vfs::Dir, Bytes> data_area(Bytes below) {
    Split a = split_seg(below);
    // "logs/a" gives Logs and "a". "docs/a" starts with no area word, so the whole of it stays a
    // path in Files.
    if (auto d = area_word(a.first, false)) return {*d, a.rest};
    if (a.first.empty()) return {vfs::Dir::Files, Bytes()};
    return {vfs::Dir::Files, below};
}

}  // namespace

// The leading slash is optional, so "logs/a" means the logs area from any working directory. The
// owner is set only for the data/<user> form. None makes resolve_path treat the text as relative.
std::optional<Resolved> absolute(PathEnv& env, Bytes p) {
    if (!p.empty() && p[0] == '/') p = p.subspan(1);
    Split h = split_seg(p);
    if (auto d = area_word(h.first, true)) return Resolved{std::nullopt, *d, h.rest};
    if (!same(h.first, "data")) return std::nullopt;
    Split n = split_seg(h.rest);
    // s() is not used here because its placeholder text would then be looked up as a user name.
    if (!kest_cert::authz::valid_utf8(n.first)) return std::nullopt;
    auto idx = env.index(std::string_view(reinterpret_cast<const char*>(n.first.data()), n.first.size()));
    if (!idx) return std::nullopt;
    auto [dir, path] = data_area(n.rest);
    return Resolved{idx, dir, path};
}

// Joins a relative path to the working directory, with a slash only when both sides are non-empty.
// The result is cut to out without notice, so a caller must treat a length equal to the buffer as
// too long, as cd does.
ResolvedLen resolve_path(PathEnv& env, Bytes p, MutBytes out) {
    if (auto a = absolute(env, p)) {
        const std::size_t m = a->path.size() < out.size() ? a->path.size() : out.size();
        kest::copy(out, a->path.first(m));
        return {a->owner, a->dir, m};
    }
    auto [dir, n] = env.cwd(out);
    if (n > 0 && !p.empty() && n < out.size()) out[n++] = '/';
    put(out, n, p);
    return {env.cwd_owner(), dir, n};
}

// With no owner set the label reads like "files/docs"; with one it reads like
// "/data/bob/files/docs". A slot without a name shows as "?".
std::size_t cwd_path_label(PathEnv& env, MutBytes out) {
    u8 path[CWD_BYTES]{};
    auto [dir, n] = env.cwd(MutBytes(path));
    const auto owner = env.cwd_owner();
    std::size_t w = 0;
    if (owner) {
        put(out, w, b("/data/"));
        put_name(out, w, b(env.name_at(*owner).value_or("?")));
        put(out, w, b("/"));
    }
    put(out, w, b(dir_name(dir)));
    if (n > 0) {
        put(out, w, b("/"));
        put_name(out, w, Bytes(path, n));
    }
    return w;
}

std::size_t build_prompt(PathEnv& env, MutBytes out, std::string_view user) {
    std::size_t n = 0;
    put(out, n, b(user));
    put(out, n, b(":"));
    // The label goes into the space after "user:" and reports only its own length, hence the
    // addition.
    n += cwd_path_label(env, out.subspan(n));
    put(out, n, b("> "));
    return n;
}

void denied(Out& o, std::string_view message) { say(o, "[DENIED] {}\n", message); }

void cd(PathEnv& env, std::string_view user, Bytes args) {
    const Bytes a = trim(args);
    if (a.empty() || same(a, "/") || same(a, "~") || same(a, "/data")) {
        env.set_cwd(vfs::Dir::Files, Bytes());
        return;
    }
    if (starts_with(a, "/data/")) {
        // Dropping the six bytes of "/data/" turns "/data/bob/logs" into "bob/logs". The root
        // check is made in cd_data.
        cd_data(env, user, a.subspan(6));
        return;
    }
    const auto c = env.cwd_owner();
    u8 buf[RESOLVED_BYTES]{};
    const ResolvedLen r = resolve_path(env, a, MutBytes(buf));
    std::optional<u8> slot;
    bool from_owner = true;
    // Chooses whose store is searched: the owner named in the path if the user is root, else the
    // owner already being browsed, else the user's own slot. from_owner keeps the choice, so a
    // step inside another user's tree stays in that tree.
    if (r.owner && users::is_root(user)) {
        slot = r.owner;
    } else if (c) {
        slot = c;
    } else {
        slot = env.index(user);
        from_owner = false;
    }
    // One byte more than a working directory holds: a longer result is
    // refused, never cut (a cut path names another directory).
    u8 norm[CWD_BYTES + 1]{};
    std::optional<std::size_t> m;
    // A full buf may hold a cut path, so canonical is not asked about it; the next test reports it
    // as too long.
    if (slot && r.len < sizeof buf) m = env.canonical(*slot, r.dir, Bytes(buf, r.len), MutBytes(norm));
    if (r.len >= sizeof buf || (m && *m > CWD_BYTES)) {
        say(env.out(), "cd: path too long: {}\n", s(a));
        return;
    }
    if (!m) {
        say(env.out(), "cd: not a directory: {}\n", s(a));
        return;
    }
    // slot has a value here, because m is set only by the canonical call, which requires it.
    if (from_owner)
        env.set_cwd_as(*slot, r.dir, Bytes(norm, *m));
    else
        env.set_cwd(r.dir, Bytes(norm, *m));
}

void cd_data(PathEnv& env, std::string_view user, Bytes rest) {
    // Tested before the lookup, so a user other than root gets the same answer whether or not the
    // name exists.
    if (!users::is_root(user)) {
        denied(env.out(), "cd: only root may browse /data/<user>");
        return;
    }
    Split n = split_seg(trim(rest));
    const auto idx = env.index(s(n.first));
    if (!idx) {
        say(env.out(), "cd: no such user: {}\n", s(n.first));
        return;
    }
    auto [dir, path] = data_area(n.rest);
    u8 norm[CWD_BYTES + 1]{};
    auto m = env.canonical(*idx, dir, path, MutBytes(norm));
    // norm has room for 129 bytes so that an overlong result shows as a length above 128 instead
    // of passing as a full but valid path.
    if (m && *m > CWD_BYTES) {
        say(env.out(), "cd: path too long: /data/{}\n", s(rest));
        return;
    }
    if (!m) {
        say(env.out(), "cd: not a directory\n");
        return;
    }
    env.set_cwd_as(*idx, dir, Bytes(norm, *m));
}

// Prints the area and path without the owner, unlike the label in the prompt.
void pwd(PathEnv& env) {
    u8 path[CWD_BYTES]{};
    auto [dir, n] = env.cwd(MutBytes(path));
    Out& o = env.out();
    say(o, "{}", dir_name(dir));
    if (n > 0) say(o, "/{}", kest::Shown(Bytes(path, n)));
    o.write("\n", 1);
}

// ---- Enabled services ----

std::size_t enabled_normalise(u8 rec[ENAB_BYTES]) {
    // The magic fills bytes 0 to 3, the count is byte 4 and the names start at byte 8. A count
    // above 16 is clamped in the result only; the byte itself stays until enabled_apply rewrites
    // it.
    if (!same(Bytes(rec, 4), "ENAB")) {
        kest::fill(MutBytes(rec, ENAB_BYTES), 0);
        kest::copy(MutBytes(rec, 4), b("ENAB"));
        return 0;
    }
    return rec[4] < ENAB_NAMES ? rec[4] : ENAB_NAMES;
}

// A 16-byte name fills its field without a zero, so the loop also needs the size limit. The view
// points into rec and shows other bytes once enabled_apply moves entries. i is not checked.
Bytes enabled_name(const u8 rec[ENAB_BYTES], std::size_t i) {
    const u8* f = rec + ename_at(i);
    std::size_t n = 0;
    while (n < ENAB_NAME && f[n] != 0) ++n;
    return Bytes(f, n);
}

// Adding a name that is present or longer than 16 bytes, adding to a full record, or removing an
// unknown name leaves the names as they are, and the caller is not told.
void enabled_apply(u8 rec[ENAB_BYTES], Bytes name, bool on) {
    std::size_t count = rec[4] < ENAB_NAMES ? rec[4] : ENAB_NAMES;
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < count && !found; ++i)
        if (kest::equal(enabled_name(rec, i), name)) found = i;
    if (!on && found) {
        // The last name moves into the gap, so names stay packed but lose their order. Removing
        // entry 0 of 3 copies entry 2 over it, clears field 2 and leaves a count of 2.
        if (*found != count - 1)
            kest::copy(MutBytes(rec + ename_at(*found), ENAB_NAME),
                       Bytes(rec + ename_at(count - 1), ENAB_NAME));
        kest::fill(MutBytes(rec + ename_at(count - 1), ENAB_NAME), 0);
        --count;
    } else if (on && !found && count < ENAB_NAMES && name.size() <= ENAB_NAME) {
        // Clearing first leaves zeros after a short name, which is where enabled_name stops.
        kest::fill(MutBytes(rec + ename_at(count), ENAB_NAME), 0);
        kest::copy(MutBytes(rec + ename_at(count), ENAB_NAME), name);
        ++count;
    }
    rec[4] = static_cast<u8>(count);
}

}  // namespace console
