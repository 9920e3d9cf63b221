// The SSH code's pieces on a scripted machine: wire encoding (RFC 4251 mpint,
// RFC 4648 Base64), packet limits and MACs, the version exchange, the host-key
// record and the authorized_keys reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kest_cert/aes.hpp"
#include "kest_cert/crypto.hpp"
#include "net/ssh.hpp"
#include "ssh_fakes.hpp"

namespace {

using namespace net::ssh;
using ssh_fakes::FakeMachine;

Bytes tb(std::string_view s) { return kest::as_bytes(s.data(), s.size()); }

// Two digits make one byte, so "0101" gives 01 01. The bound i + 1 drops an odd last digit without
// a word, so the tables above the loops need an even number of digits.
std::vector<u8> hex(std::string_view h) {
    std::vector<u8> v;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(static_cast<u8>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    return v;
}

TEST(SshWire, MpintFollowsRfc4251) {
    struct Case {
        const char* number;
        const char* wire;
    } cases[] = {
        {"00", "00000000"},       {"09a378f9b2e332a7", "0000000809a378f9b2e332a7"},
        {"80", "000000020080"},   {"0000000080", "000000020080"},
        {"000001", "0000000101"}, {"7f", "000000017f"},
    };
    // The number goes in as plain big-endian bytes. Leading zeros are stripped first, then one
    // zero is put in front if the top bit is set, since an mpint is signed: 0000000080 shrinks to
    // 80, which becomes 00 80 with length 2. Zero itself has no bytes left and is written as
    // length 0.
    for (const auto& c : cases) {
        u8 buf[64];
        W w{MutBytes(buf)};
        auto n = hex(c.number);
        w.mpint(Bytes(n));
        EXPECT_EQ(std::vector<u8>(buf, buf + w.len), hex(c.wire)) << c.number;
    }
    // 32 bytes 00 85 ..: the zero goes and comes back in front of 0x85.
    std::vector<u8> k(32, 0x11);
    k[0] = 0;
    k[1] = 0x85;
    u8 buf[64];
    W w{MutBytes(buf)};
    w.mpint(Bytes(k));
    // Stripping leaves 31 bytes and the sign byte makes 32 again. The length alone would also fit
    // a writer that copied its input unchanged, which gives the same bytes here, so the table
    // above is what proves the stripping.
    EXPECT_EQ(kest::load_be32(buf), 32u);
    EXPECT_EQ(buf[4], 0);
    EXPECT_EQ(buf[5], 0x85);
}

TEST(SshWire, WriterRecordsOverflowReaderRefusesShortFields) {
    // Six bytes are just enough for the string "ab": four of length and two of text. The next
    // single byte is the first that cannot fit.
    u8 buf[6];
    W w{MutBytes(buf)};
    w.string(tb("ab"));
    EXPECT_FALSE(w.overflow);
    w.byte(1);
    EXPECT_TRUE(w.overflow);
    // A refused byte leaves len where it was, so len stays within the buffer and overflow is the
    // sign that output is incomplete.
    EXPECT_EQ(w.len, 6u);

    // The length field claims 0xFFFFFFF0 bytes while two follow. The reader has to compare the
    // claim with what is left before it hands out a view.
    const u8 huge[] = {0xFF, 0xFF, 0xFF, 0xF0, 'a', 'b'};
    R r{Bytes(huge)};
    EXPECT_FALSE(r.string());
    const u8 three[] = {1, 2, 3};
    R s{Bytes(three)};
    EXPECT_FALSE(s.uint32());
    // A failed read consumes nothing: three bytes are too few for a uint32, and the byte read
    // after it still gets the first one.
    EXPECT_EQ(s.pos, 0u);
    EXPECT_EQ(s.byte(), 1);
    R empty{Bytes()};
    EXPECT_FALSE(empty.byte());
}

TEST(SshBase64, Rfc4648Vectors) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},
                 {"Zg==", "f"},
                 {"Zm8=", "fo"},
                 {"Zm9v", "foo"},
                 {"Zm9vYg==", "foob"},
                 {"Zm9vYmE=", "fooba"},
                 {"Zm9vYmFy", "foobar"},
                 {" Zm9v\r\n\tYmFy ", "foobar"}};
    // The last case has blanks, a tab and line ends around and between the groups. They are
    // skipped, so wrapped text decodes like unwrapped text.
    for (const auto& c : cases) {
        u8 out[16];
        auto n = b64_decode(tb(c.in), MutBytes(out));
        ASSERT_TRUE(n) << c.in;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), *n), c.out) << c.in;
    }
    u8 out[16];
    EXPECT_FALSE(b64_decode(tb("Zm9*"), MutBytes(out)));
    // The characters - and _ belong to the URL-safe alphabet of RFC 4648, which this decoder does
    // not take.
    EXPECT_FALSE(b64_decode(tb("Zm9v-_"), MutBytes(out)));
    // Bytes past the buffer are dropped; the count is what was written.
    EXPECT_EQ(b64_decode(tb("Zm9vYmFy"), MutBytes(out, 4)), 4u);
}

std::string b64(Bytes in) {
    constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        // Up to three bytes are packed from the top of a 24-bit group and read back as four 6-bit
        // indexes. For "f" the group is 0x660000: index 25 is Z, index 32 is g, and the two
        // missing bytes become == to give "Zg==".
        u32 v = static_cast<u32>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<u32>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= in[i + 2];
        s += A[(v >> 18) & 63];
        s += A[(v >> 12) & 63];
        s += i + 1 < in.size() ? A[(v >> 6) & 63] : '=';
        s += i + 2 < in.size() ? A[v & 63] : '=';
    }
    return s;
}

// Builds the Base64 field of a key line: the type as a string, then the key as a string. Type and
// len are parameters so that a case can make the blob disagree with the word in front of it or
// carry a short key. The normal blob is 4 + 11 + 4 + 32 = 51 bytes, which fits the 64 here and
// encodes to 68 characters without padding.
std::string key_line(const Key& k, std::string_view type = "ssh-ed25519", std::size_t len = 32) {
    u8 blob[64];
    W w{MutBytes(blob)};
    w.string(type);
    w.string(Bytes(k.data(), len));
    return b64(w.bytes());
}

TEST(SshKeys, AuthorizedKeysLines) {
    Key k{};
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<u8>(i * 3 + 1);
    Key other = k;
    // One bit in the last byte differs, so a comparison that stops early would take this key for
    // k.
    other[31] ^= 1;
    const std::string good = key_line(k);
    struct Case {
        std::string text;
        bool found;
    } cases[] = {
        {"ssh-ed25519 " + good + "\n", true},
        {"ssh-ed25519 " + good, true},
        {"  ssh-ed25519 \t  " + good + " \t alder@laptop  \r\n", true},
        {"# comment\n\nssh-rsa AAAAB3Nza\nssh-ed25519 " + good + " x\n", true},
        {"ssh-ed25519 " + key_line(other) + "\n", false},
        {"ssh-ed25519 " + good.substr(0, 10) + "*" + good.substr(11) + "\n", false},
        {"ssh-ed25519\n", false},
        {"ssh-ed25519 " + key_line(k, "ssh-rsa") + "\n", false},
        {"ssh-ed25519 " + key_line(k, "ssh-ed25519", 31) + "\n", false},
        {"ssh-ed25519 " + key_line(other) + "\nssh-ed25519 " + good + "\n", true},
        {"", false},
    };
    // A line counts only if its type word, the type inside the blob, the 32-byte length and the
    // key all match. One bad character spoils its line, while a line that does not match leaves
    // the search going, as the case with the other key first shows.
    for (const auto& c : cases) EXPECT_EQ(keys_contain(tb(c.text), k), c.found) << c.text;
}

// One end of a connection with a machine and buffers of its own; what t sends is found in m.sent.
// Members are initialised in the order they are declared, so m and b must stay above t, whose
// initialiser uses both.
struct Pair {
    FakeMachine m;
    Buffers b{};
    Transport t = open(m, b, 3, true);
};

TEST(SshPackets, LargestPayloadIs4087BytesPlainOrEncrypted) {
    for (bool enc : {false, true}) {
        Pair p;
        p.t.enc_out = enc;
        // 4 bytes of length, 1 of padding length, 4087 of payload and the minimum of 4 padding
        // bytes make exactly 4096. One more payload byte leaves room for only 3 padding bytes, so
        // the packet would need another block and go past the limit.
        std::vector<u8> payload(4087, 0x41);
        ASSERT_TRUE(send_packet(p.t, Bytes(payload)));
        // The MAC is added after the packet and does not count towards the 4096.
        EXPECT_EQ(p.m.sent.size(), 4096u + (enc ? MAC_BYTES : 0));
        // Emptied so that the check below shows the refused packet put no byte on the wire, not
        // even a part of it.
        p.m.sent.clear();
        payload.push_back(0x41);
        EXPECT_FALSE(send_packet(p.t, Bytes(payload)));
        EXPECT_TRUE(p.m.sent.empty());
        EXPECT_EQ(p.t.seq_out, 2u) << "counted whatever the outcome";
    }
}

TEST(SshPackets, PaddingRuleAndFailedRandomLeavesZeros) {
    Pair p;
    p.m.rng_ok = false;
    const u8 payload[] = {21};
    ASSERT_TRUE(send_packet(p.t, Bytes(payload, 1)));
    // 1 + 5 = 6: padding 2 is below 4, one more block: 10.
    EXPECT_EQ(kest::load_be32(p.m.sent.data()), 12u);
    EXPECT_EQ(p.m.sent[4], 10);
    for (std::size_t i = 6; i < 16; ++i) EXPECT_EQ(p.m.sent[i], 0);
}

// Two transports with mirrored keys: what one sends the other reads.
void pair_keys(Transport& a, Transport& b) {
    // Only the direction from a to b gets keys. The other direction stays as open() left it, so b
    // cannot answer a encrypted without a second call with the arguments swapped.
    for (std::size_t i = 0; i < 16; ++i) {
        a.key_out[i] = b.key_in[i] = static_cast<u8>(i + 1);
        // The counter block ends in 0xFE 0xFF, so in the big-endian counter of SSH's CTR mode the
        // step to the second block already carries into the next byte.
        a.iv_out[i] = b.iv_in[i] = static_cast<u8>(0xF0 + i);
    }
    for (std::size_t i = 0; i < 32; ++i) a.mac_out[i] = b.mac_in[i] = static_cast<u8>(7 * i);
    // Both flags must change together. A reader still in plain mode would take the first four
    // bytes of ciphertext for the length.
    a.enc_out = b.enc_in = true;
}

TEST(SshPackets, EncryptedRoundTripAndRefusals) {
    Pair tx, rx;
    pair_keys(tx.t, rx.t);
    std::vector<u8> big(4000, 0x5A);
    const u8 small[] = {94, 0, 0, 0, 0};
    // Both packets are sent before either is read. The second one reads correctly only if the
    // cipher counter and the sequence number moved on by the same amount at both ends during the
    // first.
    ASSERT_TRUE(send_packet(tx.t, Bytes(big)));
    ASSERT_TRUE(send_packet(tx.t, Bytes(small)));
    rx.m.feed(Bytes(tx.m.sent));
    u8 out[PACKET_BYTES];
    EXPECT_EQ(read_packet(rx.t, MutBytes(out)), 4000u);
    EXPECT_EQ(read_packet(rx.t, MutBytes(out)), 5u);
    EXPECT_EQ(rx.t.seq_in, 2u);

    // One flipped MAC bit: refused.
    Pair tx2, rx2;
    pair_keys(tx2.t, rx2.t);
    ASSERT_TRUE(send_packet(tx2.t, Bytes(small)));
    // The MAC is the last thing on the wire, so the last byte belongs to it and the ciphertext
    // stays intact.
    tx2.m.sent.back() ^= 0x08;
    rx2.m.feed(Bytes(tx2.m.sent));
    EXPECT_FALSE(read_packet(rx2.t, MutBytes(out)));

    // A payload larger than the reader's buffer fails the read.
    Pair tx3, rx3;
    pair_keys(tx3.t, rx3.t);
    ASSERT_TRUE(send_packet(tx3.t, Bytes(big)));
    rx3.m.feed(Bytes(tx3.m.sent));
    EXPECT_FALSE(read_packet(rx3.t, MutBytes(out, 1024)));
}

// An encrypted packet whose length field says len, with a correct MAC.
std::vector<u8> forged(u32 len, u8 padding) {
    // The pair only supplies the keys; its transports send and read nothing. Keys are the same on
    // each call of pair_keys, so a reader set up separately can check the result.
    Pair tx, rx;
    pair_keys(tx.t, rx.t);
    // Holds the length field and the len bytes it announces. The caller must pass a len of at
    // least 2, because index 5 is written below.
    std::vector<u8> wire(len + 4, 0);
    kest::store_be32(wire.data(), len);
    wire[4] = padding;
    wire[5] = 2;
    kest_cert::crypto::HmacSha256 h{Bytes(tx.t.mac_out)};
    // The MAC covers the sequence number in front of the packet. Zero is right only for the first
    // packet a fresh reader gets.
    const u8 seq[4] = {0, 0, 0, 0};
    h.update(Bytes(seq, 4));
    h.update(Bytes(wire));
    const auto mac = h.finalize();
    // Encryption has to come after the MAC, because SSH computes this MAC over the plain packet,
    // length field included. The MAC itself is then appended unencrypted.
    kest_cert::aes::aes128_ctr(tx.t.key_out, tx.t.iv_out, MutBytes(wire));
    wire.insert(wire.end(), mac.begin(), mac.end());
    return wire;
}

TEST(SshPackets, EncryptedLengthLimits) {
    struct Case {
        u32 len;
        u8 padding;
        bool read;
    } cases[] = {{11, 4, false},   {12, 4, true},   {4090, 4, true},
                 {4091, 4, false}, {12, 12, false}, {12, 11, true}};
    // Each case needs a new reader, because forged() makes a packet for sequence number 0 and the
    // starting counter.
    for (const auto& c : cases) {
        Pair tx, rx;
        pair_keys(tx.t, rx.t);
        rx.m.feed(Bytes(forged(c.len, c.padding)));
        u8 out[PACKET_BYTES];
        auto n = read_packet(rx.t, MutBytes(out));
        EXPECT_EQ(n.has_value(), c.read) << c.len << " " << int(c.padding);
        if (n) {
            // The payload is what remains after the padding length byte and the padding: 12 - 4 -
            // 1 = 7. Padding 11 in a length of 12 leaves 0 and is still read; padding 12 would
            // leave -1 and is refused.
            EXPECT_EQ(*n, c.len - c.padding - 1u);
        }
    }
}

TEST(SshPackets, PlainLengthLimits) {
    struct Case {
        u32 len;
        bool read;
    } cases[] = {{1, false}, {2, true}, {4096, true}, {4097, false}};
    for (const auto& c : cases) {
        Pair p;
        std::vector<u8> wire(4 + c.len, 0);
        kest::store_be32(wire.data(), c.len);
        // With no padding the payload is len - 1 bytes, so a length of 2 is the first that carries
        // a message type and a length of 1 carries nothing.
        wire[4] = 0;
        p.m.feed(Bytes(wire));
        u8 out[PACKET_BYTES];
        EXPECT_EQ(read_packet(p.t, MutBytes(out)).has_value(), c.read) << c.len;
    }
}

TEST(SshVersion, LinesBeforeTheVersionAndTheLimits) {
    auto version = [](std::string input, u64 step = 10) {
        Pair p;
        p.m.step_us = step;
        p.m.feed(tb(input));
        u8 out[VERSION_LINE];
        auto n = read_version(p.t, MutBytes(out));
        return n ? std::string(reinterpret_cast<char*>(out), *n) : std::string("<none>");
    };
    EXPECT_EQ(version("hello\r\nworld\r\nSSH-2.0-OpenSSH_9.2\r\n"), "SSH-2.0-OpenSSH_9.2");
    EXPECT_EQ(version("SSH-2.0-bare\n"), "SSH-2.0-bare");
    std::string many;
    // 63 lines may come first, with the version as the 64th. They are only 189 bytes, so the line
    // limit is tested apart from the limit on bytes.
    for (int i = 0; i < 63; ++i) many += "x\r\n";
    EXPECT_EQ(version(many + "SSH-2.0-x\r\n"), "SSH-2.0-x");
    EXPECT_EQ(version(many + "x\r\nSSH-2.0-x\r\n"), "<none>") << "64 lines without a version";
    EXPECT_EQ(version(std::string(8192, 'a') + "\nSSH-2.0-x\r\n"), "<none>") << "8 KiB without a version";
    // A long version line is kept up to the buffer.
    EXPECT_EQ(version("SSH-2.0-" + std::string(400, 'v') + "\r\n").size(), VERSION_LINE);

    // A silent peer: 30 s of the clock, then nothing.
    Pair p;
    // The peer stays connected without sending. With the connection closed, the read would end at
    // once and the wait would not be tested.
    p.m.closed_after_input = false;
    p.m.step_us = 1000;
    u8 out[VERSION_LINE];
    EXPECT_FALSE(read_version(p.t, MutBytes(out)));
    EXPECT_GE(p.m.clock, VERSION_WAIT_US);
    // The clock goes on in steps of 1 ms here, so the margin allows for a few more looks at the
    // clock after the limit.
    EXPECT_LT(p.m.clock, VERSION_WAIT_US + 10'000);
    EXPECT_GT(p.m.yields, 0u) << "the wait yields";
}

TEST(SshReads, StopEndsServerReadsOnly) {
    for (bool server : {true, false}) {
        FakeMachine m;
        // With the connection open and silent, only STOP or the deadline can end the read, and
        // timed_out then tells which of them it was.
        m.closed_after_input = false;
        Buffers b{};
        Transport t = open(m, b, 0, server);
        t.deadline_us = 1'000'000;
        STOP.store(true);
        u8 buf[4];
        EXPECT_FALSE(read_exact(t, MutBytes(buf)));
        // STOP is shared by the whole program. Left set, it would end the server reads of the
        // tests that follow.
        STOP.store(false);
        EXPECT_EQ(t.timed_out, !server) << "the probe reads on until its deadline";
    }
}

TEST(SshHostKey, RecordKeptCreatedOrRefused) {
    {
        FakeMachine m;
        // The record fills one 512-byte sector: four bytes of marker, the 32-byte seed, then
        // zeros.
        std::vector<u8> rec(512, 0);
        rec[0] = 'K', rec[1] = 'S', rec[2] = 'H', rec[3] = 'K';
        for (int i = 0; i < 32; ++i) rec[4 + i] = static_cast<u8>(0xA0 + i);
        m.sectors[HOST_KEY_SECTOR] = rec;
        auto s = load_host_seed(m);
        ASSERT_TRUE(s);
        EXPECT_EQ((*s)[0], 0xA0);
        EXPECT_EQ(m.writes, 0u);
        // No random bytes asked for and nothing written: a valid record is used as it is, which
        // keeps the host key the same from start to start.
        EXPECT_EQ(m.random_calls, 0u);
    }
    {
        FakeMachine m;
        auto s = load_host_seed(m);
        ASSERT_TRUE(s);
        // An ASSERT, because the lines below look inside the record and make sense only if it was
        // written.
        ASSERT_EQ(m.writes, 1u);
        const auto& rec = m.sectors[HOST_KEY_SECTOR];
        EXPECT_TRUE(is(Bytes(rec.data(), 4), "KSHK"));
        EXPECT_TRUE(kest::equal(Bytes(rec.data() + 4, 32), Bytes(*s)));
        for (std::size_t i = 36; i < 512; ++i) ASSERT_EQ(rec[i], 0);
        EXPECT_EQ(load_host_seed(m), s) << "read back on the next start";
    }
    {
        FakeMachine m;
        // Without a disk the seed comes from the random source and is not stored. When that fails
        // as well there is nothing to build a key from, and the load fails.
        m.disk = false;
        EXPECT_TRUE(load_host_seed(m));
        EXPECT_EQ(m.writes, 0u);
        m.rng_ok = false;
        EXPECT_FALSE(load_host_seed(m));
    }
    {
        FakeMachine m;
        m.rng_ok = false;
        EXPECT_FALSE(load_host_seed(m));
        EXPECT_EQ(m.writes, 0u) << "no record without a seed";
    }
}

TEST(SshHostKey, FingerprintText) {
    std::array<u8, 32> d{};
    d[0] = 0x0a;
    d[1] = 0x1b;
    char out[80];
    fingerprint_text(d, out);
    const std::string s(out);
    EXPECT_EQ(s.substr(0, 5), "0a1b:");
    // 32 bytes give 64 hex digits in 16 groups of four, and 15 colons between them make 79. With
    // the closing zero the text fills the 80-byte buffer exactly.
    EXPECT_EQ(s.size(), 79u);
    EXPECT_EQ(std::count(s.begin(), s.end(), ':'), 15);
}

TEST(SshKex, ServerRefusesOutOfOrderMessages) {
    // Queues the version line and the given packets, then runs the server side over them and
    // returns its error text, or "ok" for none. Everything is queued beforehand, so a list that
    // stops early shows which message the server was waiting for.
    auto run = [](std::vector<std::vector<u8>> packets, bool rng = true) {
        FakeMachine m;
        m.rng_ok = rng;
        Buffers b{};
        Transport t = open(m, b, 0, true);
        m.feed(tb("SSH-2.0-test\r\n"));
        for (auto& p : packets) {
            std::vector<u8> wire(4, 0);
            // Fills the packet to a multiple of 8 with at least 4 bytes of padding. An empty
            // payload has 5 bytes of header, so 3 would do but is too few, and 11 gives 16 in all.
            // The 30-byte KEXINIT needs 5: 35 + 5 = 40.
            const std::size_t pad = 8 - ((p.size() + 5) % 8) + ((8 - ((p.size() + 5) % 8)) < 4 ? 8 : 0);
            kest::store_be32(wire.data(), static_cast<u32>(1 + p.size() + pad));
            wire.push_back(static_cast<u8>(pad));
            wire.insert(wire.end(), p.begin(), p.end());
            wire.insert(wire.end(), pad, 0);
            m.feed(Bytes(wire));
        }
        std::optional<Seed> seed = Seed{};
        const char* e = server_transport(t, seed);
        return std::string(e ? e : "ok");
    };
    std::vector<u8> kexinit = {20};
    kexinit.resize(30, 0);
    // Message type 30, a string length of 32 and 32 bytes of key: 1 + 4 + 32 = 37. The short
    // variant announces 31 and carries 31, so it parses as a string and fails only on the length
    // of the key.
    std::vector<u8> init = {30, 0, 0, 0, 32};
    init.resize(37, 9);
    std::vector<u8> short_init = {30, 0, 0, 0, 31};
    short_init.resize(36, 9);
    std::vector<u8> zero_init = {30, 0, 0, 0, 32};
    zero_init.resize(37, 0);
    EXPECT_EQ(run({{2, 0, 0, 0, 0}}), "expected KEXINIT");
    // A packet with an empty payload has no type byte to look at. It is reported as the wrong
    // message, unlike the missing packet in the next check.
    EXPECT_EQ(run({{}}), "expected KEXINIT");
    EXPECT_EQ(run({}), "no client KEXINIT");
    EXPECT_EQ(run({kexinit, {2}}), "expected ECDH_INIT");
    EXPECT_EQ(run({kexinit, {30, 0, 0}}), "parse Q_C");
    EXPECT_EQ(run({kexinit, short_init}), "bad Q_C length");
    EXPECT_EQ(run({kexinit, zero_init}), "bad Q_C (small order)");
    EXPECT_EQ(run({kexinit, init}, false), "no hardware RNG (need -cpu max)");
    // Getting as far as waiting for NEWKEYS shows that the KEXINIT and the key before it were
    // accepted.
    EXPECT_EQ(run({kexinit, init}), "no client NEWKEYS");
}

// A plain packet as a peer sends it (padding rule of the sender does not matter here).
std::vector<u8> plain_packet(std::vector<u8> payload) {
    std::vector<u8> w(4, 0);
    // Padding is fixed at four bytes, so the length is the payload plus 5: a 5-byte CLOSE message
    // gives 10.
    kest::store_be32(w.data(), static_cast<u32>(1 + payload.size() + 4));
    w.push_back(4);
    w.insert(w.end(), payload.begin(), payload.end());
    w.insert(w.end(), 4, 0);
    return w;
}

std::vector<u8> be32(u32 v) { return {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}; }

// The CHANNEL_DATA messages in what was sent, plain: their data lengths.
std::vector<std::size_t> data_sizes(const std::vector<u8>& sent) {
    std::vector<std::size_t> out;
    // Steps from packet to packet by the length field, which works only on plain output: a MAC
    // after each packet would put the walk out of step.
    for (std::size_t p = 0; p + 5 <= sent.size();) {
        const u32 len = kest::load_be32(sent.data() + p);
        // The data length sits 10 bytes in, after the packet length (4), the padding length (1),
        // the type (1) and the channel number (4).
        if (sent[p + 5] == CHANNEL_DATA) out.push_back(kest::load_be32(sent.data() + p + 10));
        p += 4 + len;
    }
    return out;
}

TEST(SshChannel, OutputStaysWithinThePeersWindowAndKeepsItsTyping) {
    FakeMachine m;
    Buffers b{};
    Transport t = open(m, b, 0, true);
    auto ch = std::make_unique<Channel>();
    ch->t = &t;
    ch->peer = 5;
    ch->peer_window = 10;
    ch->peer_max = 4;
    std::vector<u8> typed = {CHANNEL_DATA};
    for (u8 v : be32(0)) typed.push_back(v);
    for (u8 v : be32(2)) typed.push_back(v);
    typed.push_back('h');
    typed.push_back('i');
    std::vector<u8> adjust = {CHANNEL_WINDOW_ADJUST};
    for (u8 v : be32(0)) adjust.push_back(v);
    for (u8 v : be32(100)) adjust.push_back(v);
    // The typing is queued in front of the window adjustment, so chan_data meets it while it waits
    // for room and has to put it aside to get at the adjustment.
    m.feed(Bytes(plain_packet(typed)));
    m.feed(Bytes(plain_packet(adjust)));
    std::vector<u8> out(25, 'x');
    ASSERT_TRUE(chan_data(*ch, Bytes(out)));
    // The window of 10 goes out as 4, 4 and 2, each at most peer_max. The adjustment then adds
    // 100, and the remaining 15 bytes go as 4, 4, 4 and 3, which leaves a window of 85.
    EXPECT_EQ(data_sizes(m.sent), (std::vector<std::size_t>{4, 4, 2, 4, 4, 4, 3}));
    EXPECT_EQ(ch->peer_window, 100u - 15u);
    EXPECT_EQ(getc(*ch), 'h') << "what was typed meanwhile is kept";
    EXPECT_EQ(getc(*ch), 'i');
    EXPECT_EQ(getc(*ch), CTRL_X) << "then the closed connection";
    EXPECT_TRUE(ch->dead);

    // A CLOSE while the window is spent ends the session; nothing more is sent.
    FakeMachine m2;
    Transport t2 = open(m2, b, 0, true);
    ch = std::make_unique<Channel>();
    ch->t = &t2;
    // Three of the 25 bytes use up the window. The wait for an adjustment then finds the CLOSE, so
    // chan_data fails with the rest unsent.
    ch->peer_window = 3;
    ch->peer_max = 4000;
    m2.feed(Bytes(plain_packet({CHANNEL_CLOSE, 0, 0, 0, 0})));
    EXPECT_FALSE(chan_data(*ch, Bytes(out)));
    EXPECT_EQ(data_sizes(m2.sent), (std::vector<std::size_t>{3}));
}

// The connection as the watch sees it: what the scripted peer has queued.
FakeMachine* WATCHED = nullptr;
// Gives the number of bytes queued, 0 for a quiet connection and nullopt for a closed one. The
// queue is looked at first, so what arrived before the end is still read. The argument is ignored;
// WATCHED must point to a live machine before watch_input is called.
std::optional<std::size_t> watched_waiting(u32) {
    if (!WATCHED->input.empty()) return WATCHED->input.size();
    if (WATCHED->closed_after_input) return std::nullopt;
    return std::size_t{0};
}

std::vector<u8> data_packet(std::string_view text) {
    std::vector<u8> p = {CHANNEL_DATA};
    for (u8 v : be32(0)) p.push_back(v);
    for (u8 v : be32(static_cast<u32>(text.size()))) p.push_back(v);
    p.insert(p.end(), text.begin(), text.end());
    return plain_packet(p);
}

TEST(SshChannel, WatchWhileAToolRunsFindsCtrlCAndKeepsTheRest) {
    Buffers b{};
    struct Case {
        const char* what;
        // A hex escape in a literal takes in all hex digits after it, so the character behind \x03
        // must not be one; y is fine, while a letter from a to f would change the byte.
        std::vector<std::string> packets;  // CHANNEL_DATA sent while the tool runs
        std::vector<u8> last;              // one more packet after them (CLOSE, EOF), if any
        bool closed;                       // the connection ends after the queue
        Watched want;
        std::string kept;  // what the tool reads afterwards, before the end
    } cases[] = {
        {"nothing sent", {}, {}, false, Watched::Quiet, ""},
        {"typed ahead only", {"ab", "cd"}, {}, false, Watched::Quiet, "abcd"},
        {"Ctrl-C among typing", {"ab", "x\x03y"}, {}, false, Watched::CtrlC, "abxy"},
        {"Ctrl-C alone", {"\x03"}, {}, false, Watched::CtrlC, ""},
        {"EOF keeps the tool", {"z"}, {CHANNEL_EOF, 0, 0, 0, 0}, false, Watched::Quiet, "z"},
        {"CLOSE ends it", {"z"}, {CHANNEL_CLOSE, 0, 0, 0, 0}, false, Watched::Gone, "z"},
        {"connection gone", {}, {}, true, Watched::Gone, ""},
    };
    for (const auto& c : cases) {
        FakeMachine m;
        m.closed_after_input = c.closed;
        WATCHED = &m;
        Transport t = open(m, b, 0, true);
        auto ch = std::make_unique<Channel>();
        ch->t = &t;
        for (const auto& p : c.packets) m.feed(Bytes(data_packet(p)));
        if (!c.last.empty()) m.feed(Bytes(plain_packet(c.last)));
        EXPECT_EQ(watch_input(*ch, watched_waiting), c.want) << c.what;
        // Reads only what is already buffered. On an open connection with an empty buffer, getc
        // would go on to the connection and wait there.
        std::string got;
        while (ch->in_pos < ch->in_len) got += static_cast<char>(getc(*ch));
        EXPECT_EQ(got, c.kept) << c.what;
    }
    // Input with no room left for a whole packet: the packet waits on the
    // connection, nothing typed is dropped.
    FakeMachine m;
    m.closed_after_input = false;
    WATCHED = &m;
    Transport t = open(m, b, 0, true);
    auto ch = std::make_unique<Channel>();
    ch->t = &t;
    // Leaves PACKET_BYTES - 1 bytes of room, one short of what a packet may need.
    ch->in_len = INPUT_BYTES - PACKET_BYTES + 1;
    m.feed(Bytes(data_packet("\x03")));
    const std::size_t queued = m.input.size();
    EXPECT_EQ(watch_input(*ch, watched_waiting), Watched::Quiet);
    EXPECT_EQ(m.input.size(), queued);
    // With both positions equal the input counts as read, so its room can be used again and the
    // waiting packet is taken in.
    ch->in_pos = ch->in_len;  // the tool read it all
    EXPECT_EQ(watch_input(*ch, watched_waiting), Watched::CtrlC);
}

TEST(SshChannel, CrlfTranslationLosesNothing) {
    FakeMachine m;
    Buffers b{};
    Transport t = open(m, b, 0, true);
    auto ch = std::make_unique<Channel>();
    ch->t = &t;
    // The largest window there is, so the output does not have to wait for an adjustment, which
    // nobody sends here.
    ch->peer_window = 0xFFFFFFFF;
    ch->peer_max = 4000;
    std::vector<u8> text(10000, '\n');  // every byte doubles: several chunks
    // One byte that does not double puts each CR LF pair at an odd offset, so a chunk of even size
    // would end in the middle of a pair. A lost or doubled half would show in the total of 19999.
    text[0] = 'a';
    ASSERT_TRUE(chan_data_crlf(*ch, Bytes(text)));
    std::size_t total = 0;
    for (std::size_t n : data_sizes(m.sent)) {
        EXPECT_LE(n, MAX_PACKET);
        total += n;
    }
    EXPECT_EQ(total, 1 + 2 * 9999u);
}

TEST(SshChannel, CommandWords) {
    EXPECT_TRUE(is_interactive_cmd(tb("quill")));
    EXPECT_TRUE(is_interactive_cmd(tb(" \tquill notes.txt")));
    EXPECT_FALSE(is_interactive_cmd(tb("quills")));
    // Only the first word counts, and it must match as a whole: blanks in front are skipped, but a
    // longer word or a later argument is not a match.
    EXPECT_FALSE(is_interactive_cmd(tb("cat quill")));
    EXPECT_TRUE(is_metrics_probe(tb("x ##MEM## y ##LOAD##")));
    // Both markers are needed. Here the second lacks its last #, so one complete marker is not
    // enough.
    EXPECT_FALSE(is_metrics_probe(tb("##LOAD## ##MEM#")));
}

}  // namespace
