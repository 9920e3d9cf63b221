// The local diagnostic commands: memory, disks, mounts, tasks, sockets and the kernel log.
#include "arch/x86_64/interrupts.hpp"
#include "console/console_machine.hpp"
#include "hal/disk.hpp"
#include "hal/serial.hpp"
#include "mm/memory_machine.hpp"
#include "net/dns.hpp"
#include "net/http.hpp"
#include "net/net.hpp"
#include "net/ssh_machine.hpp"
#include "net/tcp.hpp"
#include "program/bin.hpp"
#include "store/vfs.hpp"
#include "task/sched.hpp"
#include "task/syslog.hpp"

namespace console {

namespace {

using hal::serial::print;

constexpr u64 MIB = 1'048'576;
constexpr u64 GIB_SECTORS = 2'097'152;    // 512-byte sectors in one GiB
constexpr std::size_t HTTP_BUF = 8192;    // what `http` keeps of a response
constexpr std::size_t HTTP_SHOWN = 1400;  // and shows of it
constexpr u16 SERVE_PORT = 8080;
constexpr u32 SERVE_ACCEPT_POLLS = 400'000'000;
constexpr u32 SERVE_RECV_POLLS = 5'000'000;
constexpr std::size_t SERVE_REQUEST = 1024;
constexpr std::string_view SERVE_RESPONSE =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nHello from Kestrin!\r\n";

// One response buffer per task: too large for a kernel stack frame.
constinit u8 HTTP_RESPONSE[sched::TASKS][HTTP_BUF]{};

// /data is persistent only when the store really mounted on a data volume.
bool persistent() { return hal::disk::present() && vfs::disk_backed(); }

// Tenths of a GiB, truncated.
u64 gib_tenths(u64 sectors) { return sectors * 10 / GIB_SECTORS; }

// The log lines are copied out before printing: the ring's lock is never
// held while output (which takes the COM1 lock) is written.
struct LogCopy {
    char lines[syslog::RING_LINES][syslog::LINE_BYTES];
    std::size_t lens[syslog::RING_LINES];
    std::size_t count;
};
constinit LogCopy LOG_COPY{};

}  // namespace

void free() {
    print("RAM: {} MiB usable; {} MiB reserved (program window + user stack)\n", memory::total_ram() / MIB,
          memory::reserved_bytes() / MIB);
}

void df() {
    if (persistent())
        print("/data: persistent ({}, write-through, encrypted)\n", hal::disk::backend_name());
    else
        print("/data: RAM only (no disk attached)\n");
}

void disk() {
    print("disk: {} \u2014 {}, 512 B sectors\n", hal::disk::backend_name(),
          hal::disk::dedicated() ? "dedicated /data disk (whole volume)" : "shared with boot disk");
    const u64 c = hal::disk::capacity_sectors();
    if (c != 0) {
        const u64 q = gib_tenths(c);
        print(
            "  physical size: {} sectors (~{}.{} GiB) \u2014 but /data uses only the small fixed layout\n"
            "  below; the rest is unused for now (growing /data to fill the disk is a later vfs change).\n",
            c, q / 10, q % 10);
    }
    const u32 base = hal::disk::base_lba();
    if (base != 0)
        print("  LBA {:>8}..{:<8}  boot region (kernel + ramdisk) \u2014 Kestrin never writes here\n", 0,
              base);
    print("  /data (encrypted, write-through) begins at LBA {}; offsets below are +that:\n", base);
    print("    +{:>6}            superblock (magic KDSK + fingerprint)\n", 0);
    const vfs::Layout l = vfs::layout();
    print("    +{:>6}..{:<6}    per-user stores ({} users x {} sectors, {} B each)\n", l.first_slot_sector,
          l.first_slot_sector + l.user_slots * l.sectors_per_slot, l.user_slots, l.sectors_per_slot,
          l.image_bytes);
    print("    +{:>6}+           signed /bin overlay (KOVL)\n", bin::OVERLAY_HEADER_SECTOR);
    if (!hal::disk::present())
        print(
            "  (!) no disk found \u2014 /data is RAM only. Check the storage controller (IDE master / "
            "AHCI).\n");
}

void mount_cmd() {
    if (persistent()) {
        const u64 q = gib_tenths(hal::disk::capacity_sectors());
        print("/data   {} @ {}   {}~{}.{} GiB, encrypted, write-through\n", hal::disk::backend_name(),
              hal::disk::position(), hal::disk::dedicated() ? "dedicated disk, " : "shared with boot disk, ",
              q / 10, q % 10);
    } else {
        print("/data   RAM only   NO disk detected \u2014 NOT persistent\n");
    }
    print("/mnt    baked volume    read-only\n");
    print("/bin    ramdisk+overlay read-only (signed)\n");
}

void ps_cmd() {
    print("TASK  STATE  KIND      USER\n");
    sched::for_each_task(
        [](std::size_t slot, std::string_view state, bool is_program, std::string_view label, void*) {
            const char* kind = slot == 0 ? "console" : is_program ? "process" : "kernel";
            print("{:<4}  {:<5}  {:<8}  {}\n", slot, state, kind,
                  label.empty() ? std::string_view("-") : label);
        },
        nullptr);
    print("\nresources: {} RAM frames free, sockets {}/{}, timer {} ticks\n", memory::free_frames(),
          net::tcp::sockets_in_use(), net::tcp::SOCKETS_MAX, interrupts::ticks());
}

void ports_cmd() {
    print("PROTO  LOCAL   STATE       PEER                 TASK\n");
    bool any = false;
    // The rows come after the table is released: printing may send on TCP (an SSH shell).
    net::tcp::for_each_socket(
        [](const net::tcp::Row& r, void* ctx) {
            *static_cast<bool*>(ctx) = true;
            print("tcp    :{:<5} {:<11} {}.{}.{}.{}:{:<5}  {}\n", r.local_port, net::tcp::label(r.state),
                  r.remote_ip[0], r.remote_ip[1], r.remote_ip[2], r.remote_ip[3], r.remote_port, r.owner);
        },
        &any);
    if (!any) print("(no active sockets)\n");
}

void http_cmd(Bytes args) {
    const Bytes host = trim(args);
    if (host.empty()) {
        print("http: usage: http <host>\n");
        return;
    }
    print("GET http://{}/\n", s(host));
    const std::size_t me = sched::current_id();
    MutBytes buf(HTTP_RESPONSE[me < sched::TASKS ? me : 0], HTTP_BUF);
    kest::fill(buf, 0);
    auto n = net::http_get(host, kest::as_bytes("/", 1), buf);
    if (!n || *n == 0) {
        print("http: no response\n");
        return;
    }
    hal::serial::print_bytes(buf.first(*n < HTTP_SHOWN ? *n : HTTP_SHOWN));
    print("\n--- {} bytes received", *n);
    if (*n > HTTP_SHOWN) print(" (showing first {})", HTTP_SHOWN);
    print(" ---\n");
}

void serve_cmd() {
    auto l = net::tcp::listen(SERVE_PORT);
    if (!l) {
        print("serve: no free socket\n");
        return;
    }
    print("listening on :{} (one request)...\n", SERVE_PORT);
    auto c = net::tcp::accept(*l, SERVE_ACCEPT_POLLS);
    if (!c) {
        net::tcp::close(*l);
        print("serve: no connection\n");
        return;
    }
    u8 req[SERVE_REQUEST]{};
    auto n = net::tcp::recv(*c, req, SERVE_RECV_POLLS);
    const std::size_t got = n ? *n : 0;
    std::size_t line = 0;
    while (line < got && req[line] != '\r' && req[line] != '\n') ++line;
    print("request: ");
    hal::serial::print_bytes(Bytes(req, line));
    print("\n");
    (void)net::tcp::send(*c, kest::as_bytes(SERVE_RESPONSE.data(), SERVE_RESPONSE.size()));
    net::tcp::close(*c);
    net::tcp::close(*l);
    print("served + closed\n");
}

void syslog_dump() {
    LOG_COPY.count = 0;
    syslog::dump(
        [](std::string_view line, void*) {
            if (LOG_COPY.count >= syslog::RING_LINES) return;
            const std::size_t n = line.size() < syslog::LINE_BYTES ? line.size() : syslog::LINE_BYTES;
            for (std::size_t i = 0; i < n; ++i) LOG_COPY.lines[LOG_COPY.count][i] = line[i];
            LOG_COPY.lens[LOG_COPY.count++] = n;
        },
        nullptr);
    for (std::size_t i = 0; i < LOG_COPY.count; ++i) {
        hal::serial::print_bytes(std::string_view(LOG_COPY.lines[i], LOG_COPY.lens[i]));
        hal::serial::print("\n");
    }
}

namespace {

struct PrintOut final : Out {
    void write(const char* p, std::size_t n) override { hal::serial::print_bytes(kest::as_bytes(p, n)); }
};

}  // namespace

void print_metrics() {
    PrintOut o;
    u32 n = 0;
    sched::for_each_task(
        [](std::size_t, std::string_view, bool, std::string_view, void* c) { ++*static_cast<u32*>(c); }, &n);
    metrics_head(o, MetricsFigures{n, memory::total_ram(), memory::free_frames(), interrupts::ticks()});
    struct Rows {
        Out& o;
        u32 r;
    } rows{o, 0};
    sched::for_each_task(
        [](std::size_t id, std::string_view, bool program, std::string_view label, void* c) {
            auto& w = *static_cast<Rows*>(c);
            metrics_row(w.o, w.r++, id, program, label);
        },
        &rows);
    metrics_end(o);
}

void ssh_cmd(Bytes args) {
    const Bytes host = trim(args);
    if (host.empty()) {
        print("ssh: usage: ssh <host>\n");
        return;
    }
    auto ip = net::parse_ipv4(host);
    if (!ip) ip = net::resolve(host);
    if (!ip) {
        print("ssh: cannot resolve {}\n", s(host));
        return;
    }
    print("ssh {}.{}.{}.{}:22 \u2014 handshake...\n", (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]);
    auto r = net::ssh::transport(*ip);
    if (!r) {
        print("  handshake failed: {}\n", r.error());
        return;
    }
    char fp[80];
    net::ssh::fingerprint_text(r.value().fingerprint, fp);
    print(
        "  key exchange OK, host key signature VERIFIED\n  ed25519 host key fingerprint (SHA256):\n    {}\n",
        std::string_view(fp));
    print(r.value().service_accepted ? "  encrypted channel confirmed (SERVICE_ACCEPT round-trip)\n"
                                     : "  (no SERVICE_ACCEPT \u2014 channel not confirmed)\n");
}

}  // namespace console
