// The SSH service orrin on the kernel's TCP sockets: the listening task, one
// session task per connection, the host key's cache, the streams that carry a
// session's console output and tool input, and the client probe.
#include "net/ssh_machine.hpp"

#include "base/hooks.hpp"
#include "base/sync.hpp"
#include "hal/disk.hpp"
#include "hal/rand.hpp"
#include "hal/serial.hpp"
#include "hal/tsc.hpp"
#include "kest_cert/ed25519.hpp"
#include "kest_cert/sha256.hpp"
#include "net/tcp.hpp"
#include "store/mnt.hpp"
#include "store/vfs.hpp"
#include "task/process.hpp"
#include "task/sched.hpp"
#include "trust/users.hpp"

namespace net::ssh {

constinit std::atomic<bool> SSHD_RUNNING{false};

namespace {

using hal::serial::print;

constexpr u32 ACCEPT_POLLS = 2000;  // one accept pass of the service loop

// Waits give the processor away between empty polls: an idle session, or one
// waiting for its peer's acknowledgments, must not hold up the console.
struct KernelMachine final : Machine {
    std::optional<std::size_t> recv(u32 conn, MutBytes buf, u32 polls) override {
        return net::tcp::recv(conn, buf, polls, net::tcp::Wait::Yield);
    }
    bool send(u32 conn, Bytes data) override { return net::tcp::send(conn, data, net::tcp::Wait::Yield); }
    void yield() override { sched::yield_now(); }
    u64 now_us() override { return hal::tsc::now_us(); }
    bool random(MutBytes out) override { return rand::fill(out); }
    bool disk_present() override { return hal::disk::present(); }
    bool read_sector(u32 lba, MutBytes out) override {
        return out.size() >= 512 && hal::disk::read_sector(lba, out.data());
    }
    bool write_sector(u32 lba, Bytes data) override {
        return data.size() >= 512 && hal::disk::write_sector(lba, data.data());
    }
};
constinit KernelMachine MACHINE{};

// Rank HostSeedCache: before the data volume, whose lock the sector read takes.
constinit kernel::SpinLock<std::optional<Seed>> HOST_SEED_CACHE{kernel::LockRank::HostSeedCache,
                                                                std::nullopt};

// Each task slot's session buffers and channel: too large for a kernel stack.
constinit Buffers BUFS[TASKS]{};
constinit Channel CHANNELS[TASKS]{};
// The channel a task streams its console output into while a command runs
// (one word each, so no lock), and whether it is sending right now.
constinit std::atomic<Channel*> INTER[TASKS]{};
constinit std::atomic<bool> SENDING[TASKS]{};

std::size_t me() { return sched::current_id(); }

// What passwd's prompts read in a session: the channel, CR once it is gone.
struct ChannelInput final : hooks::Input {
    u8 receive() override {
        const std::size_t id = me();
        Channel* ch = id < TASKS ? INTER[id].load(std::memory_order_acquire) : nullptr;
        if (!ch) return '\r';
        const u8 c = getc(*ch);
        if (ch->dead || (c == CTRL_X && ch->eof && ch->in_pos >= ch->in_len)) {
            ch->dead = true;
            return '\r';
        }
        return c;
    }
};
constinit ChannelInput CHANNEL_INPUT{};

struct KernelAccounts final : Accounts {
    static std::string_view text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
    std::optional<std::string_view> auth_user(Bytes user, Bytes password) override {
        if (!users::authenticate(text(user), password)) return std::nullopt;
        return users::canonical(text(user));
    }
    std::optional<u8> index(Bytes user) override { return users::index(text(user)); }
    std::optional<std::string_view> canonical(Bytes user) override { return users::canonical(text(user)); }
    std::optional<std::size_t> user_keys(u8 index, MutBytes out) override {
        return vfs::read(index, vfs::Dir::Files, kest::as_bytes("authorized_keys", 15), out);
    }
    std::optional<std::size_t> baked_keys(MutBytes out) override {
        return mnt::read(kest::as_bytes("authorized_keys", 15), out);
    }
};

struct KernelConsole final : Console {
    void begin(std::string_view user, u16 cols, u16 rows) override {
        hooks::shell.set_session_winsize(cols, rows);
        hooks::shell.cwd_files();
        hooks::shell.set_session(user);
    }
    std::optional<std::string_view> session() override { return hooks::shell.session(); }
    void stream(Channel* ch) override {
        const std::size_t id = me();
        if (id >= TASKS) return;
        INTER[id].store(ch, std::memory_order_release);
        hooks::shell.set_input(ch ? &CHANNEL_INPUT : nullptr);
    }
    void run_line(std::string_view user, Bytes line) override { hooks::shell.run_line(user, line); }
    void print_metrics() override { hooks::shell.print_metrics(); }
    void history_add(Bytes line) override { hooks::shell.history_add_pub(line); }
    std::size_t cwd_label(MutBytes out) override { return hooks::shell.cwd_path_label(out); }
    void reboot_if_pending() override { hooks::shell.reboot_if_pending(); }
    bool take_end_request() override { return hooks::shell.take_end_request(); }
    void editor_new(std::string_view user) override {
        hooks::shell.editor_new(true, true);
        u8 label[LABEL_BYTES]{};
        const std::size_t n = hooks::shell.cwd_path_label(MutBytes(label));
        hooks::shell.editor_set_prompt_from_user(user, Bytes(label, n < LABEL_BYTES ? n : LABEL_BYTES));
    }
    std::optional<std::size_t> editor_feed(u8 b, Sink& sink) override {
        return hooks::shell.editor_feed(b, sink);
    }
    Bytes editor_line() override { return hooks::shell.editor_buf(); }
};

std::optional<Seed> host_seed() {
    auto g = HOST_SEED_CACHE.lock();
    if (!*g) *g = load_host_seed(MACHINE);
    return *g;
}

// A slot's streams and flags as a fresh session finds them, and leaves them.
void clear_slot(std::size_t id) {
    if (id >= TASKS) return;
    INTER[id].store(nullptr, std::memory_order_release);
    SENDING[id].store(false, std::memory_order_release);
    CHANNELS[id].out_len = 0;
    CHANNELS[id].in_len = CHANNELS[id].in_pos = 0;
    (void)hooks::shell.take_end_request();
    hooks::shell.set_input(nullptr);
}

[[noreturn]] void session_worker() {
    const std::size_t id = me();
    const auto conn = static_cast<u32>(sched::task_arg());
    clear_slot(id);
    const char* error = "no free session slot";
    if (id < TASKS) {
        KernelAccounts accounts;
        KernelConsole console;
        Transport t = open(MACHINE, BUFS[id], conn, true);
        error = run_session(t, CHANNELS[id], console, accounts, host_seed());
    }
    net::tcp::close(conn);
    hooks::shell.set_session(std::nullopt);
    clear_slot(id);
    if (error) print("sshd: session error: {}\n", error);
    sched::exit_current();
}

void print_listening(u16 port, const std::optional<Seed>& seed) {
    if (!seed) {
        print("sshd: listening on :{} (no host key: every key exchange will fail)\n", port);
        return;
    }
    const auto pub = kest_cert::ed25519_pubkey_of(*seed);
    char fp[80];
    fingerprint_text(kest_cert::sha256::sha256(Bytes(pub)), fp);
    print("sshd: listening on :{}, host key SHA256: {}\n", port, std::string_view(fp));
}

void serve_loop(u16 port) {
    auto listener = net::tcp::listen(port);
    if (!listener) {
        print("sshd: listen failed (no free socket)\n");
        return;
    }
    print_listening(port, host_seed());
    while (!STOP.load(std::memory_order_acquire)) {
        if (auto c = net::tcp::accept(*listener, ACCEPT_POLLS)) {
            if (auto slot = sched::spawn_arg(session_worker, *c)) {
                net::tcp::set_owner(*c, *slot);
            } else {
                (void)net::tcp::send(*c, kest::as_bytes(BUSY.data(), BUSY.size()));
                net::tcp::close(*c);
            }
        }
        (void)net::tcp::reap_dead();
        sched::yield_now();
    }
    net::tcp::close(*listener);
    print("sshd: stopped\n");
}

}  // namespace

void ssh_service() {
    STOP.store(false, std::memory_order_release);
    SSHD_RUNNING.store(true, std::memory_order_release);
    serve_loop(PORT);
    SSHD_RUNNING.store(false, std::memory_order_release);
    sched::exit_current();
}

void request_stop() { STOP.store(true, std::memory_order_release); }

bool is_running() { return SSHD_RUNNING.load(std::memory_order_acquire); }

bool stream_out(Bytes bytes) {
    if (bytes.empty()) return false;
    const std::size_t id = me();
    if (id >= TASKS) return false;
    Channel* ch = INTER[id].load(std::memory_order_acquire);
    if (!ch) return false;
    // Output printed by the send path itself goes to COM1.
    if (SENDING[id].exchange(true, std::memory_order_acq_rel)) return false;
    stream_to(*ch, bytes);
    SENDING[id].store(false, std::memory_order_release);
    return true;
}

bool interactive_active() {
    const std::size_t id = me();
    return id < TASKS && INTER[id].load(std::memory_order_acquire) != nullptr;
}

std::int64_t interactive_getc() {
    const std::size_t id = me();
    Channel* ch = id < TASKS ? INTER[id].load(std::memory_order_acquire) : nullptr;
    if (!ch) return -1;
    const u8 c = getc(*ch);
    // Ctrl-C read by the tool ends it, as on the console: a tool drawing a
    // fake prompt cannot keep the session.
    if (c == CTRL_C) {
        sched::request_interrupt(id);
        process::interrupt_point();
    }
    return c;
}

void watch_interrupt() {
    const std::size_t id = me();
    if (id >= TASKS || !process::running_inline(id)) return;
    Channel* ch = INTER[id].load(std::memory_order_acquire);
    // Never while the task's own output is going out: its packet is half sent.
    if (!ch || ch->dead || SENDING[id].load(std::memory_order_acquire)) return;
    // Nothing else runs while an inline tool computes: the card is read here.
    net::tcp::pump();
    const auto seen = watch_input(*ch, [](u32 conn) { return net::tcp::waiting(conn); });
    // A tool whose session is gone would hold the processor for nobody.
    if (seen != Watched::Quiet) sched::request_interrupt(id);
}

kest::Result<KexInfo, const char*> transport(net::Ip4 address) {
    auto c = net::tcp::connect(address, PROBE_PORT);
    if (!c) return kest::Err<const char*>{"connect refused"};
    const std::size_t id = me() < TASKS ? me() : 0;
    Transport t = open(MACHINE, BUFS[id], static_cast<u32>(*c), false);
    auto r = handshake(t);
    net::tcp::close(*c);
    return r;
}

}  // namespace net::ssh
