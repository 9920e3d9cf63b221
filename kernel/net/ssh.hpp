// SSH-2 for the kernel's server (service orrin) and the console's client probe:
// the transport (curve25519-sha256, ssh-ed25519, aes128-ctr, hmac-sha2-256),
// user authentication, one session channel and the remote console. Portable:
// it reaches the machine through Machine (TCP stream, random bytes, the
// host-key sector, clock, yield) and the console through Console; the kernel
// glue and the loopback host program implement both.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/hooks.hpp"
#include "kest/bytes.hpp"
#include "kest/result.hpp"

namespace net::ssh {

using kest::Bytes;
using kest::MutBytes;
using kest::u16;
using kest::u32;
using kest::u64;
using kest::u8;

// ---- Limits ----
inline constexpr u16 PORT = 2222;                  // the service's port
inline constexpr u16 PROBE_PORT = 22;              // where the probe connects
inline constexpr std::size_t PACKET_BYTES = 4096;  // a whole packet, its length field included
inline constexpr std::size_t MAC_BYTES = 32;       // HMAC-SHA-256
inline constexpr u32 PLAIN_LEN_MIN = 2;            // packet_length before encryption
inline constexpr u32 PLAIN_LEN_MAX = 4096;
inline constexpr u32 ENC_LEN_MIN = 12;  // the first 16-byte block lies inside the packet
inline constexpr u32 ENC_LEN_MAX = 4090;
inline constexpr u32 READ_POLLS = 100'000;          // NIC polls of one receive call
inline constexpr u32 EMPTY_READS_MAX = 2'000'000;   // consecutive empty receives before a read gives up
inline constexpr std::size_t VERSION_LINE = 255;    // the peer's version line as kept
inline constexpr u64 VERSION_WAIT_US = 30'000'000;  // the version line must arrive within this
inline constexpr u32 VERSION_LINES_MAX = 64;        // other lines tolerated before it
inline constexpr u32 VERSION_BYTES_MAX = 8192;      // bytes tolerated before it
inline constexpr u64 LOGIN_GRACE_US = 60'000'000;   // from accept to USERAUTH_SUCCESS
inline constexpr std::size_t KEXINIT_BYTES = 512;   // this side's KEXINIT
inline constexpr std::size_t PEER_KEXINIT_BYTES = 2048;
inline constexpr u32 AUTH_PACKETS = 20;               // authentication packets after SERVICE_ACCEPT
inline constexpr u32 CHANNEL_REQUESTS = 12;           // requests before shell or exec (env not counted)
inline constexpr u32 REQUEST_PACKETS = 64;            // packets read at most before shell or exec
inline constexpr u32 WINDOW = 0x100000;               // the receive window this side grants
inline constexpr u32 MAX_PACKET = 4000;               // largest CHANNEL_DATA either side sends
inline constexpr std::size_t EXEC_BYTES = 1024;       // an exec command as kept
inline constexpr std::size_t INPUT_BYTES = 8192;      // channel bytes kept for the editor or a tool
inline constexpr std::size_t KEYS_FILE_BYTES = 4096;  // an authorized_keys file as read
inline constexpr std::size_t LABEL_BYTES = 160;       // working-directory label of the prompt
inline constexpr u32 HOST_KEY_SECTOR = 0x2000;        // the KSHK record on the data volume
inline constexpr u32 DEFAULT_COLS = 80;
inline constexpr u32 DEFAULT_ROWS = 24;
inline constexpr u32 WINSIZE_MAX = 999;
inline constexpr u32 PROBE_REPLIES = 4;  // packets read for SERVICE_ACCEPT
inline constexpr u8 CTRL_C = 3;          // ends the running tool
inline constexpr u8 CTRL_X = 24;         // what a tool reads when the channel is gone

inline constexpr std::string_view VERSION = "SSH-2.0-KEST_0.1";
inline constexpr std::string_view BANNER =
    "\r\nKestrin SSH shell. Commands run remotely; 'exit' to quit.\r\n";
inline constexpr std::string_view BUSY = "Kestrin sshd: too many concurrent sessions, try again\r\n";

// Message numbers.
enum Msg : u8 {
    DISCONNECT = 1,
    SERVICE_REQUEST = 5,
    SERVICE_ACCEPT = 6,
    KEXINIT = 20,
    NEWKEYS = 21,
    KEX_ECDH_INIT = 30,
    KEX_ECDH_REPLY = 31,
    USERAUTH_REQUEST = 50,
    USERAUTH_FAILURE = 51,
    USERAUTH_SUCCESS = 52,
    USERAUTH_PK_OK = 60,
    GLOBAL_REQUEST = 80,
    REQUEST_FAILURE = 82,
    CHANNEL_OPEN = 90,
    CHANNEL_OPEN_CONFIRMATION = 91,
    CHANNEL_WINDOW_ADJUST = 93,
    CHANNEL_DATA = 94,
    CHANNEL_EOF = 96,
    CHANNEL_CLOSE = 97,
    CHANNEL_REQUEST = 98,
    CHANNEL_SUCCESS = 99,
    CHANNEL_FAILURE = 100,
};

using Key = std::array<u8, 32>;
using Seed = std::array<u8, 32>;
using Signature = std::array<u8, 64>;

// The stop request of the service and its server sessions (never of the probe).
extern constinit std::atomic<bool> STOP;

// ---- What the SSH code needs of the machine ----
class Machine {
public:
    // Bytes of a connection: how many arrived within the poll budget (0 when
    // none did), or none once the connection is closed or failed.
    [[nodiscard]] virtual std::optional<std::size_t> recv(u32 conn, MutBytes buf, u32 polls) = 0;
    [[nodiscard]] virtual bool send(u32 conn, Bytes data) = 0;
    virtual void yield() = 0;
    [[nodiscard]] virtual u64 now_us() = 0;
    // False when the source failed; part of out may be written.
    [[nodiscard]] virtual bool random(MutBytes out) = 0;
    [[nodiscard]] virtual bool disk_present() = 0;
    [[nodiscard]] virtual bool read_sector(u32 lba, MutBytes out) = 0;
    [[nodiscard]] virtual bool write_sector(u32 lba, Bytes data) = 0;

protected:
    ~Machine() = default;
};

// ---- Wire writer and reader ----

// Appends as much as fits; overflow records that something was dropped, so a
// builder whose result must be whole (signed data) can refuse it.
struct W {
    MutBytes buf;
    std::size_t len = 0;
    bool overflow = false;

    explicit W(MutBytes b) : buf(b) {}
    void raw(Bytes data);
    void byte(u8 v);
    void uint32(u32 v);
    void string(Bytes data);
    void string(std::string_view text) { string(kest::as_bytes(text.data(), text.size())); }
    // Unsigned big-endian number: leading zeros dropped (zero is the empty
    // string), a zero put in front when the top bit is set.
    void mpint(Bytes number);
    [[nodiscard]] Bytes bytes() const { return Bytes(buf.data(), len); }
};

// Reads a received payload; a field that is not whole gives nothing.
struct R {
    Bytes data;
    std::size_t pos = 0;

    explicit R(Bytes d) : data(d) {}
    [[nodiscard]] std::optional<u8> byte();
    [[nodiscard]] std::optional<u32> uint32();
    [[nodiscard]] std::optional<Bytes> string();
};

[[nodiscard]] inline bool is(Bytes b, std::string_view text) {
    return kest::equal(b, kest::as_bytes(text.data(), text.size()));
}
// Without ASCII white space at either end.
[[nodiscard]] Bytes trim_space(Bytes b);

// ---- Transport ----

// One session's packet and scratch buffers: static per task in the kernel,
// since the stacks hold nothing of this size.
struct Buffers {
    u8 tx[PACKET_BYTES + MAC_BYTES];  // a packet being sent, then its MAC
    u8 rx[PACKET_BYTES + 16];         // a packet being received and decrypted
    u8 payload[PACKET_BYTES];         // the payload of the packet last read
    u8 scratch[PACKET_BYTES];         // exchange hash input, key files, CRLF-translated output
};

struct Transport {
    std::array<u8, 32> mac_out{};
    std::array<u8, 32> mac_in{};
    std::array<u8, 32> session_id{};
    std::array<u8, 16> iv_out{};
    std::array<u8, 16> iv_in{};
    std::array<u8, 16> key_out{};
    std::array<u8, 16> key_in{};
    u32 conn = 0;
    u32 seq_out = 0;
    u32 seq_in = 0;
    bool enc_out = false;
    bool enc_in = false;
    bool obeys_stop = false;  // a server session: STOP ends its reads
    bool timed_out = false;   // a read ended at the deadline
    u64 deadline_us = 0;      // reads fail from this clock reading on; 0: no deadline
    Machine* machine = nullptr;
    Buffers* bufs = nullptr;
};

// A transport over conn, plain, with no deadline.
[[nodiscard]] Transport open(Machine& m, Buffers& b, u32 conn, bool server);

[[nodiscard]] bool read_exact(Transport& t, MutBytes buf);
// The peer's version line without its line end, into up to VERSION_LINE bytes.
[[nodiscard]] std::optional<std::size_t> read_version(Transport& t, MutBytes out);
[[nodiscard]] std::optional<std::size_t> read_packet(Transport& t, MutBytes out);
// Reads into the session's payload buffer.
[[nodiscard]] std::optional<Bytes> read_payload(Transport& t);
[[nodiscard]] bool send_packet(Transport& t, Bytes payload);
// The payload given in two pieces (a message header, then its data).
[[nodiscard]] bool send_packet(Transport& t, Bytes head, Bytes body);
[[nodiscard]] std::size_t build_kexinit(Machine& m, MutBytes out);
void derive(const Key& k, Bytes h, char letter, Bytes session_id, MutBytes out);

// The host key's seed from its sector, or a new one drawn and written there;
// none when no record exists and the random source fails. The caller caches.
[[nodiscard]] std::optional<Seed> load_host_seed(Machine& m);

[[nodiscard]] std::optional<Key> ed25519_pub(Bytes blob);
[[nodiscard]] std::optional<Signature> ed25519_sig(Bytes blob);
// SHA-256 of the raw key, as two hex digits a byte and ":" after every second byte.
void fingerprint_text(const std::array<u8, 32>& digest, char (&out)[80]);

// The server side of the key exchange on a fresh connection; nullptr when the
// transport is ready for encrypted traffic, else the reason. seed is the host
// key's (none: every exchange is refused).
[[nodiscard]] const char* server_transport(Transport& t, const std::optional<Seed>& seed);

// ---- Authentication ----

class Accounts {
public:
    // The canonical name when the password is right (after the failure throttle).
    [[nodiscard]] virtual std::optional<std::string_view> auth_user(Bytes user, Bytes password) = 0;
    [[nodiscard]] virtual std::optional<u8> index(Bytes user) = 0;
    [[nodiscard]] virtual std::optional<std::string_view> canonical(Bytes user) = 0;
    // The user's own files/authorized_keys, and the baked volume's.
    [[nodiscard]] virtual std::optional<std::size_t> user_keys(u8 index, MutBytes out) = 0;
    [[nodiscard]] virtual std::optional<std::size_t> baked_keys(MutBytes out) = 0;

protected:
    ~Accounts() = default;
};

[[nodiscard]] bool key_authorized(Transport& t, Accounts& a, u8 index, const Key& key);
[[nodiscard]] bool keys_contain(Bytes text, const Key& key);
[[nodiscard]] std::optional<std::size_t> b64_decode(Bytes text, MutBytes out);
[[nodiscard]] kest::Result<std::string_view, const char*> server_auth(Transport& t, Accounts& a);

// ---- Channel and remote console ----

struct Channel {
    Transport* t = nullptr;
    u32 peer = 0;           // the peer's channel number
    u32 peer_window = 0;    // bytes the peer still takes
    u32 peer_max = 0;       // its largest data packet
    u32 granted = 0;        // bytes received since the window was last topped up
    bool dead = false;      // read failed, or CLOSE / DISCONNECT arrived
    bool eof = false;       // the peer sends no more data
    bool crlf = false;      // output: "\n" goes out as "\r\n"
    bool buffered = false;  // output: collected in obuf
    std::size_t in_len = 0;
    std::size_t in_pos = 0;
    std::size_t out_len = 0;
    u8 in[INPUT_BYTES];
    u8 obuf[MAX_PACKET];
};

// Where the shell's editor writes (the line editor's own interface).
using Sink = hooks::Sink;

struct SshSink final : Sink {
    Channel& ch;
    explicit SshSink(Channel& c) : ch(c) {}
    void put(Bytes bytes) override;
};

// What a session asks of the console (the calling task's session, its shell
// and line editor).
class Console {
public:
    // Logs the task in as user with the terminal size; working directory files/.
    virtual void begin(std::string_view user, u16 cols, u16 rows) = 0;
    [[nodiscard]] virtual std::optional<std::string_view> session() = 0;
    // Routes the task's console output (and its password prompts' input) into
    // ch while a command runs; nullptr ends that.
    virtual void stream(Channel* ch) = 0;
    virtual void run_line(std::string_view user, Bytes line) = 0;
    virtual void print_metrics() = 0;
    virtual void history_add(Bytes line) = 0;
    [[nodiscard]] virtual std::size_t cwd_label(MutBytes out) = 0;
    virtual void reboot_if_pending() = 0;
    [[nodiscard]] virtual bool take_end_request() = 0;
    // A new line editor (echo, arrow keys and Tab) with the session prompt of user.
    virtual void editor_new(std::string_view user) = 0;
    [[nodiscard]] virtual std::optional<std::size_t> editor_feed(u8 b, Sink& sink) = 0;
    [[nodiscard]] virtual Bytes editor_line() = 0;

protected:
    ~Console() = default;
};

[[nodiscard]] bool chan_data(Channel& ch, Bytes bytes);
[[nodiscard]] bool chan_data_crlf(Channel& ch, Bytes bytes);
[[nodiscard]] bool flush_out(Channel& ch);
[[nodiscard]] bool chan_status(Channel& ch, bool success);
[[nodiscard]] bool exec_finish(Channel& ch, u32 status);
void prompt(Channel& ch, Console& c, std::string_view user);
// Output of the task that streams ch (the console print path offers it here).
void stream_to(Channel& ch, Bytes bytes);
// The next input byte for a tool; CTRL_X once the channel is gone.
[[nodiscard]] u8 getc(Channel& ch);
// Reads and handles one packet of the open channel; false when the session is over.
[[nodiscard]] bool pump(Channel& ch);

// While a tool runs in a session: what the peer sent meanwhile.
enum class Watched { Quiet, CtrlC, Gone };
// Bytes a read of the connection takes at once (0: none yet), or none once the
// connection has ended.
using Waiting = std::optional<std::size_t> (*)(u32 conn);
// Reads the packets already waiting on the channel's connection while the
// input keeps room for a whole packet, so nothing typed ahead is lost: CtrlC
// when a Ctrl-C (0x03) arrived, taken out of the input while every other byte
// stays for the tool; Gone when the channel closed or its connection ended.
[[nodiscard]] Watched watch_input(Channel& ch, Waiting waiting);
[[nodiscard]] bool is_interactive_cmd(Bytes line);
[[nodiscard]] bool is_metrics_probe(Bytes command);
// The channel phase after authentication; nullptr when it ended normally.
[[nodiscard]] const char* server_shell(Transport& t, Channel& ch, Console& c, std::string_view user);

// Transport, authentication and channel of one accepted connection; nullptr
// when the session ended normally, else the reason for "sshd: session error".
[[nodiscard]] const char* run_session(Transport& t, Channel& ch, Console& c, Accounts& a,
                                      const std::optional<Seed>& seed);

// ---- Client probe ----

struct KexInfo {
    bool service_accepted;
    Key host_key;
    std::array<u8, 32> fingerprint;  // SHA-256 of the key blob as received
};

[[nodiscard]] kest::Result<KexInfo, const char*> handshake(Transport& t);

}  // namespace net::ssh
