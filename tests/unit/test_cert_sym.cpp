// kest_cert's hashes, MACs, key derivations and ciphers against published vectors:
// FIPS 180-4 / CAVP SHA-256, RFC 4231, RFC 7914 section 11, RFC 5869, RFC 8439,
// and the TLS 1.3 key schedule against the RFC 8448 simple 1-RTT trace.
#include <gtest/gtest.h>

#include <random>

#include "cavp.hpp"
#include "kest_cert/crypto.hpp"
#include "kest_cert/hkdf.hpp"
#include "kest_cert/sha256.hpp"
#include "kest_cert/tls13.hpp"

namespace {

using namespace kest_test;
using kest::Bytes;
using kest::u32;
using kest::u8;
namespace sha = kest_cert::sha256;
namespace crypto = kest_cert::crypto;
namespace hkdf = kest_cert::hkdf;

// Copies a fixed-size array into a vector, so that digests, keys and cipher blocks can be compared
// directly with what unhex returns. A difference in length then fails the comparison just as a
// difference in content does.
template <std::size_t N>
std::vector<u8> vec(const std::array<u8, N>& a) {
    return {a.begin(), a.end()};
}

// Makes a predictable buffer whose neighbouring bytes differ, so a shifted or dropped byte shows
// up. Values wrap modulo 256: counting(300, 1) runs 1 to 255, then 0, 1 and so on.
std::vector<u8> counting(std::size_t n, u8 start = 0) {
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(start + i);
    return v;
}

// ---- SHA-256 ----

void check_sha_file(const char* file, std::size_t min_records) {
    auto recs = read_records(std::string("hashes/SHA2/") + file);
    // A failed ASSERT returns from this helper only. Nothing follows the call in the tests that
    // use it, so no later check runs on a short list.
    ASSERT_GE(recs.size(), min_records) << file;
    for (auto& r : recs) {
        // Len is in bits: 24 means a 3-byte message.
        const std::size_t len = std::stoul(r.at("Len")) / 8;
        auto msg = unhex(r.at("Msg"));
        msg.resize(len);  // the empty message is written "00"
        EXPECT_EQ(vec(sha::sha256(msg)), unhex(r.at("MD"))) << file << " Len=" << r.at("Len");
        // The same message fed to a streaming state in uneven pieces.
        sha::Sha256 s = sha::Sha256::new_();
        std::size_t pos = 0, step = 1;
        while (pos < msg.size()) {
            std::size_t n = std::min(step, msg.size() - pos);
            s.update(Bytes(msg).subspan(pos, n));
            // An empty update after each piece must leave the state as it was; if it disturbed the
            // buffered bytes or the length, the final digest would be wrong.
            s.update({});
            pos += n;
            // The steps run 1, 4, 13, 40, 24, 73 and so on, so the fifth piece goes from offset 58
            // to 82 and straddles a 64-byte block edge. Adding 1 after the remainder keeps step
            // between 1 and 97; a step of 0 would loop forever.
            step = step * 3 % 97 + 1;
        }
        EXPECT_EQ(vec(s.finalize()), unhex(r.at("MD"))) << file << " streamed, Len=" << r.at("Len");
    }
}

TEST(Sha256, CavpShortMessages) { check_sha_file("SHA256ShortMsg.rsp", 65); }
TEST(Sha256, CavpLongMessages) { check_sha_file("SHA256LongMsg.rsp", 64); }

// Besides the empty and one-block cases, the 56-byte message leaves no room for its padding in the
// first block, and the million-byte one fills exactly 15625 blocks, so its padding takes a block
// of its own. Failures print the size, not the message.
TEST(Sha256, Fips180Examples) {
    struct Case {
        std::string msg;
        const char* md;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto& c : cases) EXPECT_EQ(vec(sha::sha256(bytes_of(c.msg))), unhex(c.md)) << c.msg.size();
}

// Lengths around the padding boundary: 55 bytes pad into one final block, 56..63 into two.
TEST(Sha256, PaddingBoundariesAgreeWithStreaming) {
    // Padding needs at least 9 bytes, a marker and an 8-byte length, so 55 + 9 = 64 just fits. 119
    // and 120 repeat that edge one block later.
    for (std::size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}) {
        auto m = counting(n, 7);
        sha::Sha256 s{};
        // Feeding single bytes makes every block fill up through the state's own buffering, unlike
        // the one-shot call it is compared with.
        for (u8 b : m) s.update(Bytes(&b, 1));
        EXPECT_EQ(s.finalize(), sha::sha256(m)) << n;
        // length counts message bytes, not bits, and is read after finalize to show that padding
        // is not added to it.
        EXPECT_EQ(s.length, n);
    }
}

TEST(Sha256, CloneTakesThePrefixAndTheOriginalGoesOn) {
    auto m = counting(300, 1);
    // The cuts cover an empty prefix, a partial block, exactly one block, one block plus 36 bytes,
    // and all but the last byte.
    for (std::size_t cut : {0, 10, 64, 100, 299}) {
        sha::Sha256 s{};
        s.update(Bytes(m).first(cut));
        sha::Sha256 c = s.clone();
        // The original is extended before the clone is finalized. If the two shared any state, the
        // clone's digest would take in the suffix and the next check would fail.
        s.update(Bytes(m).subspan(cut));
        EXPECT_EQ(c.finalize(), sha::sha256(Bytes(m).first(cut))) << cut;
        EXPECT_EQ(s.finalize(), sha::sha256(m)) << cut;
        // finalize leaves the state usable: the same digest twice.
        EXPECT_EQ(c.finalize(), c.finalize());
    }
}

TEST(Sha256, CompressIsOneBlockOfTheRoundFunction) {
    // "abc" padded by hand is one block; its compression from the initial value is the digest.
    std::array<u8, 64> blk{};
    blk[0] = 'a';
    blk[1] = 'b';
    blk[2] = 'c';
    // 0x80 marks the end of the message, and the last eight bytes hold its length in bits,
    // big-endian. Three bytes are 24 bits, which fits in the final byte, and the rest stays zero
    // from the initializer.
    blk[3] = 0x80;
    blk[63] = 24;
    sha::ChainingValue h = sha::INITIAL;
    // compress updates h in place, so h must start as a copy of INITIAL.
    sha::compress(h, blk);
    // Each word is four digest bytes read big-endian, so the first and last words match the start
    // and end of the "abc" digest listed in Fips180Examples.
    EXPECT_EQ(h[0], 0xba7816bfu);
    EXPECT_EQ(h[7], 0xf20015adu);
}

// ---- HMAC-SHA256 ----

TEST(HmacSha256, Rfc4231) {
    auto recs = read_records("HMAC/rfc-4231-sha256.txt");
    ASSERT_GE(recs.size(), 6u);
    for (auto& r : recs) {
        auto key = unhex(r.at("Key"));
        auto msg = unhex(r.at("Msg"));
        auto md = unhex(r.at("MD"));
        auto mac = crypto::hmac_sha256(key, msg);
        // Test case 5 publishes a tag truncated to 128 bits.
        ASSERT_LE(md.size(), mac.size());
        // Only as many bytes as the record publishes are compared. The size check above must come
        // first, or mac.begin() + md.size() could point past the end of the tag.
        EXPECT_EQ(std::vector<u8>(mac.begin(), mac.begin() + md.size()), md) << r.at("Len");
        crypto::HmacSha256 h(key);
        // The message is split in two to show that the streaming form gives the full one-shot tag,
        // even where the record holds only part of it.
        h.update(Bytes(msg).first(msg.size() / 2));
        h.update(Bytes(msg).subspan(msg.size() / 2));
        EXPECT_EQ(h.finalize(), mac);
    }
}

TEST(HmacSha256, KeyLengthRule) {
    auto msg = bytes_of("message");
    // 64 bytes: used directly, so it differs from its digest's MAC; 65: replaced by its digest.
    auto k64 = counting(64), k65 = counting(65);
    // This inequality pins the limit: if a 64-byte key were already hashed, both calls would use
    // the same key and the tags would match.
    EXPECT_NE(crypto::hmac_sha256(k64, msg), crypto::hmac_sha256(sha::sha256(k64), msg));
    EXPECT_EQ(crypto::hmac_sha256(k65, msg), crypto::hmac_sha256(sha::sha256(k65), msg));
    // A short key is zero-padded: trailing zero bytes change nothing up to 64.
    auto k3 = counting(3, 1), k3z = k3;
    k3z.resize(64, 0);
    EXPECT_EQ(crypto::hmac_sha256(k3, msg), crypto::hmac_sha256(k3z, msg));
}

// ---- PBKDF2-HMAC-SHA256 ----

TEST(Pbkdf2, Rfc7914Section11) {
    // first_block holds 32 bytes because the function returns a single HMAC-sized block, so only
    // the start of the longer published output is compared.
    struct Case {
        const char* password;
        const char* salt;
        u32 iterations;
        const char* first_block;
    } cases[] = {
        {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
        {"Password", "NaCl", 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
    };
    for (auto& c : cases)
        EXPECT_EQ(vec(crypto::pbkdf2_hmac_sha256(bytes_of(c.password), bytes_of(c.salt), c.iterations)),
                  unhex(c.first_block))
            << c.password;
}

TEST(Pbkdf2, SaltCutAndZeroIterations) {
    auto pw = bytes_of("correct horse");
    auto salt = counting(120, 3);
    // Salt beyond its first 88 bytes has no effect: lengths 89, 90 and 120 all give the 88-byte
    // result.
    for (std::size_t n : {89, 90, 120})
        EXPECT_EQ(crypto::pbkdf2_hmac_sha256(pw, Bytes(salt).first(n), 3),
                  crypto::pbkdf2_hmac_sha256(pw, Bytes(salt).first(88), 3))
            << n;
    // The 88th byte still counts, which together with the loop above fixes the cut at exactly 88.
    EXPECT_NE(crypto::pbkdf2_hmac_sha256(pw, Bytes(salt).first(87), 3),
              crypto::pbkdf2_hmac_sha256(pw, Bytes(salt).first(88), 3));
    // A count of zero acts as one iteration.
    EXPECT_EQ(crypto::pbkdf2_hmac_sha256(pw, salt, 0), crypto::pbkdf2_hmac_sha256(pw, salt, 1));
    // One iteration is one HMAC of salt || INT(1); two XOR in the HMAC of that.
    auto m = Bytes(salt).first(20);
    std::vector<u8> msg(m.begin(), m.end());
    // The block index is appended as four big-endian bytes, and is 1 because only one block is
    // derived.
    msg.insert(msg.end(), {0, 0, 0, 1});
    // u1 is the MAC of the salted message and u2 the MAC of u1 alone; the salt enters only once.
    // The result for two iterations is their XOR, not u2.
    auto u1 = crypto::hmac_sha256(pw, msg);
    auto u2 = crypto::hmac_sha256(pw, u1);
    auto t = u1;
    for (std::size_t i = 0; i < t.size(); ++i) t[i] ^= u2[i];
    EXPECT_EQ(crypto::pbkdf2_hmac_sha256(pw, m, 1), u1);
    EXPECT_EQ(crypto::pbkdf2_hmac_sha256(pw, m, 2), t);
    // A password over 64 bytes goes through the digest, like HMAC's key.
    auto long_pw = counting(100);
    EXPECT_EQ(crypto::pbkdf2_hmac_sha256(long_pw, m, 5),
              crypto::pbkdf2_hmac_sha256(sha::sha256(long_pw), m, 5));
}

// ---- HKDF ----

TEST(Hkdf, Rfc5869) {
    auto recs = read_records("KDF/rfc-5869-HKDF-SHA256.txt");
    ASSERT_GE(recs.size(), 3u);
    for (auto& r : recs) {
        auto prk = hkdf::hkdf_extract(unhex(r.at("salt")), unhex(r.at("IKM")));
        EXPECT_EQ(vec(prk), unhex(r.at("PRK"))) << r.at("COUNT");
        // L is a count of bytes, unlike the bit counts in the SHA files. hkdf_expand has no length
        // argument: the size of the buffer it is given decides how much it writes.
        std::vector<u8> okm(std::stoul(r.at("L")));
        hkdf::hkdf_expand(prk, unhex(r.at("info")), okm);
        EXPECT_EQ(okm, unhex(r.at("OKM"))) << r.at("COUNT");
    }
}

TEST(Hkdf, EmptySaltIsZeroSaltInfoCutAndPrefixes) {
    auto ikm = counting(22);
    // HMAC pads a short key with zeros, so an empty salt and 32 zero bytes lead to the same key
    // block.
    EXPECT_EQ(hkdf::hkdf_extract({}, ikm), hkdf::hkdf_extract(std::vector<u8>(32, 0), ikm));
    auto prk = hkdf::hkdf_extract(bytes_of("salt"), ikm);
    auto info = counting(300, 9);
    std::vector<u8> a(40), b(40);
    // Only the first 256 bytes of info are used, so 257 and 300 must both match the 256-byte
    // result.
    for (std::size_t n : {257, 300}) {
        hkdf::hkdf_expand(prk, Bytes(info).first(n), a);
        hkdf::hkdf_expand(prk, Bytes(info).first(256), b);
        EXPECT_EQ(a, b) << n;
    }
    // b still holds the 256-byte result from the loop. Dropping one more byte must change the
    // output, which puts the cut at exactly 256.
    hkdf::hkdf_expand(prk, Bytes(info).first(255), a);
    EXPECT_NE(a, b);
    // 33 bytes need two HMAC blocks, 32 + 1, so the prefix checks below also cover output that
    // crosses a block edge.
    std::vector<u8> full(33);
    hkdf::hkdf_expand(prk, bytes_of("ctx"), full);
    for (std::size_t n : {0, 12, 16, 32, 33}) {
        // One extra byte is allocated and filled with 0xAA, but only the first n are handed over.
        // out[n] must keep its value, even for n = 0, where nothing may be written.
        std::vector<u8> out(n + 1, 0xAA);
        hkdf::hkdf_expand(prk, bytes_of("ctx"), kest::MutBytes(out).first(n));
        EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + n),
                  std::vector<u8>(full.begin(), full.begin() + n));
        EXPECT_EQ(out[n], 0xAA) << "wrote past " << n;
    }
}

// ---- ChaCha20 ----

const crypto::ChaChaKey KEY_0_TO_31 = [] {
    // Filled inside a lambda so that the shared key can be const.
    crypto::ChaChaKey k;
    for (int i = 0; i < 32; ++i) k[i] = static_cast<u8>(i);
    return k;
}();

TEST(ChaCha20, Rfc8439BlockFunction) {
    // Section 2.3.2.
    auto nonce = unhex_array<12>("000000090000004a00000000");
    crypto::ChaChaBlock out;
    crypto::block(KEY_0_TO_31, nonce, 1, out);
    EXPECT_EQ(vec(out), unhex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                              "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"));
}

TEST(ChaCha20, Rfc8439QuarterRound) {
    // Section 2.2.1: the quarter round on indices 2, 7, 8, 13 of a sample state.
    crypto::ChaChaState s = {0x879531e0, 0xc5ecf37d, 0x516461b1, 0xc9a62f8a, 0x44c20ef3, 0x3390af7f,
                             0xd9fc690b, 0x2a5f714c, 0x53372767, 0xb00a5631, 0x974c541a, 0x359e9963,
                             0x5c971061, 0x3d631689, 0x2098d9d6, 0x91dbd320};
    // The round works in place on the four indexed words. Word 0 is not among them, so its check
    // below shows that other words are left alone.
    crypto::quarter_round(s, 2, 7, 8, 13);
    EXPECT_EQ(s[2], 0xbdb886dcu);
    EXPECT_EQ(s[7], 0xcfacafd2u);
    EXPECT_EQ(s[8], 0xe46bea80u);
    EXPECT_EQ(s[13], 0xccc07c79u);
    EXPECT_EQ(s[0], 0x879531e0u);
}

TEST(ChaCha20, Rfc8439Encryption) {
    // Section 2.4.2.
    auto nonce = unhex_array<12>("000000000000004a00000000");
    auto buf = bytes_of(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.");
    // buf is both input and output. The 114 bytes take block 1 for the first 64 and block 2 for
    // the other 50, so a partial last block is covered too.
    crypto::chacha20_xor(KEY_0_TO_31, nonce, 1, buf);
    EXPECT_EQ(buf, unhex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
                         "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
                         "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
                         "5af90bbf74a35be6b40b8eedf2785e42874d"));
}

TEST(ChaCha20, Rfc8439AppendixA2) {
    auto recs = read_records("ciphers/ChaCha20/rfc7539.txt");
    ASSERT_GE(recs.size(), 3u);
    for (auto& r : recs) {
        auto key = unhex_array<32>(r.at("KEY"));
        auto nonce = unhex_array<12>(r.at("NONCE"));
        auto buf = unhex(r.at("PLAINTEXT"));
        crypto::chacha20_xor(key, nonce, static_cast<u32>(std::stoul(r.at("INITIAL_BLOCK_COUNTER"))), buf);
        EXPECT_EQ(buf, unhex(r.at("CIPHERTEXT"))) << r.at("COUNT");
    }
}

TEST(ChaCha20, CounterStepsWrapsAndIsAnInvolution) {
    auto nonce = unhex_array<12>("0102030405060708090a0b0c");
    crypto::ChaChaBlock b0, b1, bmax;
    crypto::block(KEY_0_TO_31, nonce, 5, b0);
    crypto::block(KEY_0_TO_31, nonce, 6, b1);
    crypto::block(KEY_0_TO_31, nonce, 0xffffffffu, bmax);
    std::vector<u8> none;
    crypto::chacha20_xor(KEY_0_TO_31, nonce, 5, none);  // an empty buffer stays empty
    // XOR with zeros exposes the raw keystream. 65 bytes take all of block 5 and one byte of block
    // 6, which shows that the counter steps by one per block.
    std::vector<u8> z(65, 0);
    crypto::chacha20_xor(KEY_0_TO_31, nonce, 5, z);
    EXPECT_EQ(std::vector<u8>(z.begin(), z.begin() + 64), vec(b0));
    EXPECT_EQ(z[64], b1[0]);
    crypto::ChaChaBlock bzero;
    crypto::block(KEY_0_TO_31, nonce, 0, bzero);
    std::vector<u8> w(128, 0);
    // After 0xffffffff the counter returns to 0 with the nonce unchanged. A carry into the nonce
    // would make the second half differ from bzero.
    crypto::chacha20_xor(KEY_0_TO_31, nonce, 0xffffffffu, w);
    EXPECT_EQ(std::vector<u8>(w.begin(), w.begin() + 64), vec(bmax));
    EXPECT_EQ(std::vector<u8>(w.begin() + 64, w.end()), vec(bzero));
    // 200 bytes are three full blocks and 8 bytes more. The inequality after the first pass
    // matters, since a cipher that did nothing would also restore the original.
    auto m = counting(200, 11), orig = m;
    crypto::chacha20_xor(KEY_0_TO_31, nonce, 9, m);
    EXPECT_NE(m, orig);
    crypto::chacha20_xor(KEY_0_TO_31, nonce, 9, m);
    EXPECT_EQ(m, orig);
}

// ---- TLS 1.3 key schedule ----

namespace tls = kest_cert::tls13;

// RFC 8448 section 3, the simple 1-RTT handshake: the secrets in the order the
// trace derives them, from the (EC)DHE shared secret and two transcript hashes.
TEST(Tls13, Rfc8448SimpleHandshakeTrace) {
    // With no pre-shared key, 32 zero bytes serve as both salt and input of the first extract, and
    // again as the input of the last one.
    const tls::Secret zero{};
    // The "derived" steps bind no handshake messages, so they take the hash of an empty
    // transcript.
    const auto empty_hash = sha::sha256({});
    auto early = hkdf::hkdf_extract(zero, zero);
    EXPECT_EQ(vec(early), unhex("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"));
    auto derived = tls::derive_secret(early, tls::label("derived"), empty_hash);
    EXPECT_EQ(vec(derived), unhex("6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"));
    // Each extract uses the previous stage's derived secret as its salt, and here the shared
    // secret is the new input. Swapping the two arguments would give a different secret.
    auto hs = hkdf::hkdf_extract(derived,
                                 unhex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d"));
    EXPECT_EQ(vec(hs), unhex("1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac"));
    auto hello_hash = unhex_array<32>("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
    // Both traffic secrets come from the same hs and the same transcript hash; only the label
    // separates client from server.
    auto c_hs = tls::derive_secret(hs, tls::label("c hs traffic"), hello_hash);
    auto s_hs = tls::derive_secret(hs, tls::label("s hs traffic"), hello_hash);
    EXPECT_EQ(vec(c_hs), unhex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"));
    EXPECT_EQ(vec(s_hs), unhex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38"));
    // This repeats the "derived" step from hs rather than early, so that the master secret depends
    // on the shared secret.
    auto derived2 = tls::derive_secret(hs, tls::label("derived"), empty_hash);
    EXPECT_EQ(vec(derived2), unhex("43de77e0c77713859a944db9db2590b53190a65b3ee2e4f12dd7a0bb7ce254b4"));
    auto master = hkdf::hkdf_extract(derived2, zero);
    EXPECT_EQ(vec(master), unhex("18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919"));
    // A traffic secret is not used as a key itself: it expands into a 16-byte key and a 12-byte
    // IV, checked for each direction.
    auto skeys = tls::traffic_keys(s_hs);
    EXPECT_EQ(vec(skeys.key), unhex("3fce516009c21727d0f2e4e86ee403bc"));
    EXPECT_EQ(vec(skeys.iv), unhex("5d313eb2671276ee13000b30"));
    auto ckeys = tls::traffic_keys(c_hs);
    EXPECT_EQ(vec(ckeys.key), unhex("dbfaa693d1762c5b666af5d950258d01"));
    EXPECT_EQ(vec(ckeys.iv), unhex("5bd3c71b836e0b76bb73265f"));
    EXPECT_EQ(vec(tls::finished_key(s_hs)),
              unhex("008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8"));
}

// The HkdfLabel bytes, seen through HKDF-Expand with the same info built by hand.
TEST(Tls13, LabelLayout) {
    tls::Secret secret;
    // The largest value is 3 * 31 = 93, so the cast loses nothing.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<u8>(3 * i);
    // info is the byte string that expand_label should build from the other three fields: a
    // two-byte big-endian output length, a length-prefixed label and a length-prefixed context.
    // For "key" and 12 bytes that is 00 0c, then 9 for the six characters of "tls13 " plus three,
    // then 0 for no context. Length 300 is 01 2c, so the high length byte is tested as well.
    struct Case {
        std::string label;
        std::vector<u8> context;
        std::size_t len;
        std::vector<u8> info;
    } cases[] = {
        {"key", {}, 12, {0x00, 0x0c, 9, 't', 'l', 's', '1', '3', ' ', 'k', 'e', 'y', 0}},
        {"", {}, 32, {0x00, 0x20, 6, 't', 'l', 's', '1', '3', ' ', 0}},
        {"iv", {0xaa, 0xbb}, 300, {0x01, 0x2c, 8, 't', 'l', 's', '1', '3', ' ', 'i', 'v', 2, 0xaa, 0xbb}},
    };
    for (auto& c : cases) {
        // Both buffers must have c.len bytes, because the length goes into info and also sets how
        // much is expanded.
        std::vector<u8> got(c.len), want(c.len);
        tls::expand_label(secret, bytes_of(c.label), c.context, got);
        hkdf::hkdf_expand(secret, c.info, want);
        EXPECT_EQ(got, want) << c.label;
    }
}

}  // namespace
