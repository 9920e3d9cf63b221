// libFuzzer: the SSH code's parsers on hostile bytes. The first byte picks the
// reader (packets, authentication, channel requests and data, the server's
// and the probe's key exchange, authorized_keys text); the rest is the peer.
#include <cstdint>

#include "net/ssh.hpp"
#include "ssh_fakes.hpp"

namespace {

using namespace net::ssh;
using ssh_fakes::FakeMachine;

Bytes tb(std::string_view s) { return kest::as_bytes(s.data(), s.size()); }

// The key of the seeds' authorized_keys line (bytes 1..32).
constexpr std::string_view KEYS =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g seed\n";

// One account, alder with password pw at index 0, answers the name, password and key lookups
// alike, so fuzzed requests can succeed as well as fail.
struct FuzzAccounts final : Accounts {
    std::optional<std::string_view> auth_user(Bytes user, Bytes pw) override {
        if (is(user, "alder") && is(pw, "pw")) return "alder";
        return std::nullopt;
    }
    std::optional<u8> index(Bytes user) override {
        if (is(user, "alder")) return 0;
        return std::nullopt;
    }
    std::optional<std::string_view> canonical(Bytes user) override {
        if (is(user, "alder")) return "alder";
        return std::nullopt;
    }
    // The index is ignored because index() gives out nothing but 0. The length returned is capped
    // at the buffer's size, so the caller is not told of more key text than fits.
    std::optional<std::size_t> user_keys(u8, MutBytes out) override {
        kest::copy(out, tb(KEYS));
        return KEYS.size() < out.size() ? KEYS.size() : out.size();
    }
    std::optional<std::size_t> baked_keys(MutBytes) override { return std::nullopt; }
};

// Keeps the channel handed to stream() so that commands can print to it, and a plain byte buffer
// in place of a real line editor.
struct FuzzConsole final : Console {
    Channel* ch = nullptr;
    u8 line[256];
    std::size_t len = 0;
    void begin(std::string_view, u16, u16) override {}
    std::optional<std::string_view> session() override { return "alder"; }
    void stream(Channel* c) override { ch = c; }
    // Prints nothing until stream() has set a channel. A line starting with q also reads one key
    // from the channel, so input taken by a running command is exercised too.
    void run_line(std::string_view, Bytes l) override {
        if (!ch) return;
        stream_to(*ch, l);
        stream_to(*ch, tb("\nout\n"));
        if (!l.empty() && l[0] == 'q') (void)getc(*ch);
    }
    void print_metrics() override {
        if (ch) stream_to(*ch, tb("##LOAD##\n"));
    }
    void history_add(Bytes) override {}
    std::size_t cwd_label(MutBytes out) override {
        kest::copy(out, tb("files"));
        return 5;
    }
    void reboot_if_pending() override {}
    bool take_end_request() override { return false; }
    void editor_new(std::string_view) override { len = 0; }
    // Echoes each byte, then stores it unless it is the carriage return that ends the line. For
    // "ls\r" the first two calls return nothing and the third returns 2. Bytes past the 256th are
    // echoed but dropped.
    std::optional<std::size_t> editor_feed(u8 b, Sink& sink) override {
        sink.put(Bytes(&b, 1));
        if (b == '\r') return len;
        if (len < sizeof line) line[len++] = b;
        return std::nullopt;
    }
    Bytes editor_line() override { return Bytes(line, len); }
};

// These two outlive a single input, while the machine and the transport are built anew for each
// one.
Buffers BUFS;
Channel CHANNEL;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The selector byte must exist: with size 0, the size - 1 below would wrap around.
    if (size < 1) return 0;
    FakeMachine m;
    m.feed(Bytes(data + 1, size - 1));
    Transport t = open(m, BUFS, 0, true);
    const Bytes rest(data + 1, size - 1);
    u8 out[PACKET_BYTES];
    // The remainder maps every byte value onto a case, so 9 picks case 2, for example.
    switch (data[0] % 7) {
        case 0:
            // The fake machine reports a closed connection once its queue is empty, which lets
            // this loop end.
            while (read_packet(t, MutBytes(out))) {
            }
            break;
        case 1:
            // Sets the inbound encryption flag without a key exchange, so packet reading treats
            // the peer's bytes as encrypted.
            t.enc_in = true;
            while (read_packet(t, MutBytes(out))) {
            }
            break;
        case 2: {
            FuzzAccounts a;
            (void)server_auth(t, a);
            break;
        }
        case 3: {
            FuzzConsole c;
            (void)server_shell(t, CHANNEL, c, "alder");
            break;
        }
        case 4: {
            Key k{};
            // Bytes 1 to 32, the same key as in KEYS, so an input holding that line can match.
            // This case reads rest directly and leaves the queue alone.
            for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<u8>(i + 1);
            (void)keys_contain(rest, k);
            (void)b64_decode(rest, MutBytes(out, 128));
            (void)ed25519_pub(rest);
            (void)ed25519_sig(rest);
            break;
        }
        case 5: {
            // A seed is present, so the exchange is not run as a server without a host key.
            const std::optional<Seed> seed = Seed{};
            (void)server_transport(t, seed);
            break;
        }
        case 6:
            t.obeys_stop = false;
            (void)handshake(t);
            break;
    }
    return 0;
}
