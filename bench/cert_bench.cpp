// Symmetric primitives of kest_cert beside OpenSSL in the same process (run with
// OPENSSL_ia32cap=0:0 for OpenSSL's general-register code, as bench/run.py does).
// Each line: medians over several timed rounds for both, and the time ratio
// kest / OpenSSL (above 1 means kest is slower).
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kest_cert/aes.hpp"
#include "kest_cert/crypto.hpp"
#include "kest_cert/sha256.hpp"
#include "timing.hpp"

namespace {

using bench::need;
using kest::u8;

constexpr int ROUNDS = 21;              // medians over this many timed rounds
constexpr std::size_t BUF = 16 * 1024;  // throughput buffer
constexpr kest::u32 PBKDF2_ITERATIONS = 50000;

volatile unsigned sink;

// With bytes set, the line shows MB/s; otherwise time per operation.
template <typename Ours, typename Theirs>
void compare(const char* name, int reps, std::size_t bytes, Ours&& ours, Theirs&& theirs) {
    ours();  // warm caches and lazy set-up on both sides
    theirs();
    const auto [ma, mb] = bench::paired_medians(ROUNDS, reps, ours, theirs);
    if (bytes)
        std::printf("%-22s kest %8.1f MB/s  openssl %8.1f MB/s  ratio %.2f\n", name, bytes / ma, bytes / mb,
                    ma / mb);
    else
        std::printf("%-22s kest %8.1f ms    openssl %8.1f ms    ratio %.2f\n", name, ma / 1000, mb / 1000,
                    ma / mb);
}

}  // namespace

int main() {
    const char* cap = std::getenv("OPENSSL_ia32cap");
    std::printf("cert: %d rounds each, medians; OPENSSL_ia32cap=%s\n", ROUNDS,
                cap ? cap : "(unset: OpenSSL may use vector code)");

    std::vector<u8> buf(BUF), out(BUF + 16);
    for (std::size_t i = 0; i < BUF; ++i) buf[i] = static_cast<u8>(i * 7 + 1);
    kest_cert::crypto::ChaChaKey ckey;
    kest_cert::crypto::ChaChaNonce cnonce{};
    for (int i = 0; i < 32; ++i) ckey[i] = static_cast<u8>(i);
    kest_cert::aes::Key akey;
    kest_cert::aes::Nonce anonce{};
    for (int i = 0; i < 16; ++i) akey[i] = static_cast<u8>(3 * i);
    u8 aad[13] = {23, 3, 3, 0x40, 0x10};  // a TLS record header

    compare(
        "sha256 16KiB", 200, BUF, [&] { sink = sink + kest_cert::sha256::sha256(buf)[0]; },
        [&] {
            u8 md[32];
            unsigned len = 0;
            need(EVP_Digest(buf.data(), buf.size(), md, &len, EVP_sha256(), nullptr) == 1, "sha256");
            sink = sink + md[0];
        });

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    compare(
        "chacha20 16KiB", 200, BUF, [&] { kest_cert::crypto::chacha20_xor(ckey, cnonce, 1, buf); },
        [&] {
            u8 iv[16] = {1};  // 32-bit little-endian counter, then the nonce
            int len = 0;
            need(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, ckey.data(), iv) == 1 &&
                     EVP_EncryptUpdate(ctx, out.data(), &len, buf.data(), static_cast<int>(buf.size())) == 1,
                 "chacha20");
            sink = sink + out[0];
        });

    // GCM seal: key set-up included on both sides, as every kest call expands the key.
    compare(
        "aes128-gcm seal 16KiB", 50, BUF,
        [&] {
            sink = sink + kest_cert::aes::aes128_gcm_seal(akey, anonce, {aad, sizeof aad}, buf)[0];
        },
        [&] {
            int len = 0;
            u8 tag[16];
            need(
                EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, akey.data(), anonce.data()) == 1 &&
                    EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof aad) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &len, buf.data(), static_cast<int>(buf.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out.data() + len, &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1,
                "aes-128-gcm");
            sink = sink + tag[0];
        });

    compare(
        "aes128-ctr 16KiB", 50, BUF,
        [&] {
            kest_cert::aes::Block ctr{};
            kest_cert::aes::aes128_ctr(akey, ctr, buf);
        },
        [&] {
            u8 iv[16] = {};
            int len = 0;
            need(EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, akey.data(), iv) == 1 &&
                     EVP_EncryptUpdate(ctx, out.data(), &len, buf.data(), static_cast<int>(buf.size())) == 1,
                 "aes-128-ctr");
            sink = sink + out[0];
        });

    const char pw[] = "correct horse battery staple";
    u8 salt[32];
    for (int i = 0; i < 32; ++i) salt[i] = static_cast<u8>(i + 100);
    compare(
        "pbkdf2 50000 iter", 1, 0,
        [&] {
            sink = sink + kest_cert::crypto::pbkdf2_hmac_sha256(kest::as_bytes(pw, sizeof pw - 1), salt,
                                                                PBKDF2_ITERATIONS)[0];
        },
        [&] {
            u8 dk[32];
            need(PKCS5_PBKDF2_HMAC(pw, sizeof pw - 1, salt, sizeof salt, PBKDF2_ITERATIONS, EVP_sha256(), 32,
                                   dk) == 1,
                 "pbkdf2");
            sink = sink + dk[0];
        });
    EVP_CIPHER_CTX_free(ctx);
    return 0;
}
