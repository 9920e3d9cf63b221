// Signed records: manifests, users, grants and clusters, their check order and
// edge cases, against records built here byte by byte from the record tables and
// records signed by Python's cryptography package (records_vectors.inc).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kest/fmt.hpp"
#include "kest_cert/authz.hpp"
#include "kest_cert/lib.hpp"
#include "kest_cert/sha256.hpp"
#include "records_vectors.inc"

namespace {

using kest::u8;
using kest_cert::VerifyError;
using Buf = std::vector<u8>;
namespace authz = kest_cert::authz;

// RFC 8032 section 7.1, test 1: the seed and the public key it must give.
const std::array<u8, 32> SEED = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                 0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
const std::array<u8, 32> PUB = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
// Another seed, for "signed by someone else".
const std::array<u8, 32> OTHER_SEED = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const authz::SaltPrefix PREFIX = {'K', 'e', 's', 't', 'r', 'i', 'n', 'S', 'a', 'l', 't', '1'};

Buf hex(std::string_view h) {
    Buf b;
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<u8>(nib(h[i]) << 4 | nib(h[i + 1])));
    return b;
}

Buf str(std::string_view s) { return Buf(s.begin(), s.end()); }

void put_name(Buf& b, std::size_t at, std::string_view n) {
    for (std::size_t i = 0; i < 32; ++i) b[at + i] = i < n.size() ? static_cast<u8>(n[i]) : 0;
}

Buf head(const char* magic, std::size_t body, kest::u32 schema = 2) {
    Buf b(body, 0);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<u8>(magic[i]);
    kest::store_le32(b.data() + 4, schema);
    return b;
}

Buf signed_by(const std::array<u8, 32>& seed, Buf body) {
    auto sig = kest_cert::ed25519_sign(seed, body);
    body.insert(body.end(), sig.begin(), sig.end());
    return body;
}

// Bodies laid out by hand from the record tables.
Buf manifest_body(std::string_view name, const Buf& image, kest::u32 schema = 2, const char* magic = "KMAN") {
    Buf b = head(magic, 76, schema);
    put_name(b, 8, name);
    kest::store_le32(b.data() + 40, 7);
    auto h = kest_cert::sha256::sha256(image);
    std::copy(h.begin(), h.end(), b.begin() + 44);
    return b;
}
Buf user_body(std::string_view name, const Buf& hash) {
    Buf b = head("KUSR", 72);
    put_name(b, 8, name);
    std::copy(hash.begin(), hash.end(), b.begin() + 40);
    return b;
}
Buf grant_body(std::string_view user, u8 kind, std::string_view cap, kest::u32 schema = 2) {
    Buf b = head("KGRN", 77, schema);
    put_name(b, 8, user);
    b[40] = kind;
    put_name(b, 41, cap);
    kest::store_le32(b.data() + 73, 1);
    return b;
}
Buf cluster_body(std::string_view name, const std::vector<std::string>& slots, u8 count) {
    Buf b = head("KCLU", 1069);
    put_name(b, 8, name);
    kest::store_le32(b.data() + 40, 1);
    b[44] = count;
    for (std::size_t i = 0; i < slots.size(); ++i) put_name(b, 45 + 32 * i, slots[i]);
    return b;
}

const Buf IMAGE =
    str("\x7f"
        "ELF and then some program bytes");

// Expected outcome of a check: nullopt means accepted.
using Outcome = std::optional<VerifyError>;

template <typename R>
Outcome outcome(const R& r) {
    return r ? Outcome{} : Outcome{r.error()};
}

std::string show(Outcome o) { return o ? kest_cert::message(*o) : "accepted"; }

// ---- display texts ----

TEST(VerifyError, DisplayTextsAndValues) {
    struct Row {
        VerifyError e;
        int value;
        const char* text;
    } rows[] = {
        {VerifyError::Malformed, 0, "malformed certificate"},
        {VerifyError::UnsupportedSchema, 1, "unsupported manifest schema"},
        {VerifyError::InvalidAuthorityKey, 2, "invalid authority public key"},
        {VerifyError::BadSignature, 3, "signature does not match manifest"},
        {VerifyError::HashMismatch, 4, "image does not match signed hash"},
    };
    static_assert(sizeof(VerifyError) == 1);
    for (const auto& r : rows) {
        EXPECT_EQ(static_cast<int>(r.e), r.value);
        EXPECT_STREQ(kest_cert::message(r.e), r.text);
        kest::fmt::Buffer<96> out;
        kest::fmt::format_to(out, "exec: {}!", kest_cert::shown(r.e));
        EXPECT_EQ(out.view(), std::string("exec: ") + r.text + "!");
        kest::fmt::Buffer<96> direct;
        kest_cert::display(r.e, direct);
        EXPECT_EQ(direct.view(), r.text);
    }
}

// ---- padded names ----

TEST(PadName, CutsByBytesAndZeroFills) {
    const std::string s32(32, 'q'), s40 = std::string(32, 'r') + "stuvwxyz";
    struct Row {
        std::string name;
        std::string field;  // expected 32 bytes
    } rows[] = {
        {"", std::string(32, '\0')},
        {"root", "root" + std::string(28, '\0')},
        {s32, s32},
        {s40, s40.substr(0, 32)},
        {std::string(31, 'a') + "\xe2\x82\xac", std::string(31, 'a') + "\xe2"},  // cut inside the euro sign
    };
    for (const auto& r : rows) {
        auto f = kest_cert::pad_name(r.name);
        EXPECT_EQ(std::string(f.begin(), f.end()), r.field) << r.name;
    }
}

TEST(NameStr, ReadsBackTextOrNothing) {
    struct Row {
        Buf field;
        std::optional<std::string> text;
    } rows[] = {
        {Buf(32, 0), std::string()},
        {str("root"), std::string("root")},
        {str(std::string(32, 'q')), std::string(32, 'q')},  // no terminating zero
        {str(std::string("ab\0cd", 5)), std::string("ab")},
        {str("caf\xc3\xa9"), std::string("caf\xc3\xa9")},
        {str("\xf0\x9f\x98\x80"), std::string("\xf0\x9f\x98\x80")},
        {str(std::string(31, 'a') + "\xe2"), std::nullopt},  // character cut by the 32-byte limit
        {str("a\xff"), std::nullopt},
        {str("\xc0\xaf"), std::nullopt},              // overlong '/'
        {str("\xe0\x80\xaf"), std::nullopt},          // overlong, three bytes
        {str("\xed\xa0\x80"), std::nullopt},          // surrogate
        {str("\xf4\x90\x80\x80"), std::nullopt},      // above U+10FFFF
        {str("\x80"), std::nullopt},                  // lone continuation
        {str("\xc3"), std::nullopt},                  // truncated two-byte form
        {str("\xf8\x88\x80\x80\x80"), std::nullopt},  // five-byte form
    };
    for (const auto& r : rows) {
        kest_cert::Name f{};
        for (std::size_t i = 0; i < r.field.size() && i < 32; ++i) f[i] = r.field[i];
        auto got = authz::name_str(f);
        ASSERT_EQ(got.has_value(), r.text.has_value()) << std::string(r.field.begin(), r.field.end());
        if (got) {
            EXPECT_EQ(std::string(*got), *r.text);
        }
    }
    // A name cut inside a character pads to a nameless field.
    std::string e_acute16;
    for (int i = 0; i < 16; ++i) e_acute16 += "\xc3\xa9";
    auto cut = kest_cert::pad_name("a" + e_acute16);  // 33 bytes: the 32nd is half a character
    EXPECT_EQ(cut[31], 0xc3);
    EXPECT_FALSE(authz::name_str(cut).has_value());
}

// ---- manifests ----

TEST(Manifest, PythonSignedVectorVerifiesAndIsReproduced) {
    ASSERT_EQ(kest_cert::ed25519_pubkey_of(SEED), PUB);
    const Buf image = [] {
        Buf b =
            str("\x7f"
                "ELF");
        for (int i = 0; i < 60; ++i) b.push_back(static_cast<u8>(i));
        return b;
    }();
    const Buf vec = hex(VEC_MANIFEST_HEX);
    ASSERT_EQ(vec.size(), 140u);
    auto r = kest_cert::verify(PUB, vec, image);
    ASSERT_TRUE(r.ok()) << show(outcome(r));
    EXPECT_EQ(authz::name_str(r.value().name).value_or("?"), "hello");
    EXPECT_EQ(r.value().word, 1u);
    auto body = r.value().to_bytes();
    EXPECT_EQ(Buf(body.begin(), body.end()), Buf(vec.begin(), vec.begin() + 76));
    auto sig = kest_cert::ed25519_sign(SEED, body);
    EXPECT_TRUE(std::equal(sig.begin(), sig.end(), vec.begin() + 76));
}

TEST(Manifest, CheckOrderAndEdgeCases) {
    const Buf good = signed_by(SEED, manifest_body("hello", IMAGE));
    const Buf key31(PUB.begin(), PUB.end() - 1);
    Buf key33(PUB.begin(), PUB.end());
    key33.push_back(0);
    Buf not_a_point(32, 0xff);
    not_a_point[31] = 0x7f;  // y = 2^255 - 1 is no canonical field element
    const auto other = kest_cert::ed25519_pubkey_of(OTHER_SEED);
    Buf image_changed = IMAGE;
    image_changed[5] ^= 0x20;
    Buf image_longer = IMAGE;
    image_longer.push_back(0);

    auto cut = [](Buf b, std::size_t n) {
        b.resize(n);
        return b;
    };
    auto with = [](Buf b, std::size_t at, u8 v) {
        b[at] = v;
        return b;
    };
    Buf s_plus_l = good;  // S + L: same point equation, but S is not below the order
    {
        static const u8 L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
        unsigned carry = 0;
        for (int i = 0; i < 32; ++i) {
            unsigned v = s_plus_l[108 + i] + L[i] + carry;
            s_plus_l[108 + i] = static_cast<u8>(v);
            carry = v >> 8;
        }
    }
    Buf extra = good;
    extra.push_back(0xAA);

    struct Row {
        const char* what;
        Buf key;
        Buf cert;
        Buf image;
        Outcome expect;
    } rows[] = {
        {"valid", Buf(PUB.begin(), PUB.end()), good, IMAGE, {}},
        {"141 bytes, extra ignored", Buf(PUB.begin(), PUB.end()), extra, IMAGE, {}},
        {"139 bytes", Buf(PUB.begin(), PUB.end()), cut(good, 139), IMAGE, VerifyError::Malformed},
        {"139 bytes, 31-byte key", key31, cut(good, 139), IMAGE, VerifyError::Malformed},
        {"empty certificate", Buf(PUB.begin(), PUB.end()), Buf{}, IMAGE, VerifyError::Malformed},
        {"wrong magic", Buf(PUB.begin(), PUB.end()),
         signed_by(SEED, manifest_body("hello", IMAGE, 2, "KMAM")), IMAGE, VerifyError::Malformed},
        {"wrong magic and schema", Buf(PUB.begin(), PUB.end()),
         signed_by(SEED, manifest_body("hello", IMAGE, 3, "XMAN")), IMAGE, VerifyError::Malformed},
        {"schema 3, valid signature", Buf(PUB.begin(), PUB.end()),
         signed_by(SEED, manifest_body("hello", IMAGE, 3)), IMAGE, VerifyError::UnsupportedSchema},
        {"schema 3, stale signature", Buf(PUB.begin(), PUB.end()), with(good, 4, 3), IMAGE,
         VerifyError::UnsupportedSchema},
        {"schema 1", Buf(PUB.begin(), PUB.end()), with(good, 4, 1), IMAGE, VerifyError::UnsupportedSchema},
        {"schema 2^24+2", Buf(PUB.begin(), PUB.end()), with(good, 7, 1), IMAGE,
         VerifyError::UnsupportedSchema},
        {"schema 3, 31-byte key", key31, with(good, 4, 3), IMAGE, VerifyError::UnsupportedSchema},
        {"31-byte key", key31, good, IMAGE, VerifyError::InvalidAuthorityKey},
        {"33-byte key", key33, good, IMAGE, VerifyError::InvalidAuthorityKey},
        {"empty key", Buf{}, good, IMAGE, VerifyError::InvalidAuthorityKey},
        {"31-byte key, wrong image", key31, good, image_changed, VerifyError::InvalidAuthorityKey},
        {"key not a point", not_a_point, good, IMAGE, VerifyError::BadSignature},
        {"other authority", Buf(other.begin(), other.end()), good, IMAGE, VerifyError::BadSignature},
        {"S not below the order", Buf(PUB.begin(), PUB.end()), s_plus_l, IMAGE, VerifyError::BadSignature},
        {"bad signature and wrong image", Buf(PUB.begin(), PUB.end()), with(good, 100, good[100] ^ 1),
         image_changed, VerifyError::BadSignature},
        {"image one byte different", Buf(PUB.begin(), PUB.end()), good, image_changed,
         VerifyError::HashMismatch},
        {"image one byte longer", Buf(PUB.begin(), PUB.end()), good, image_longer, VerifyError::HashMismatch},
        {"empty image, manifest of another", Buf(PUB.begin(), PUB.end()), good, Buf{},
         VerifyError::HashMismatch},
        {"empty image, its own manifest",
         Buf(PUB.begin(), PUB.end()),
         signed_by(SEED, manifest_body("e", Buf{})),
         Buf{},
         {}},
    };
    for (const auto& r : rows) {
        auto got = outcome(kest_cert::verify(r.key, r.cert, r.image));
        EXPECT_EQ(show(got), show(r.expect)) << r.what;
    }
}

// Every body byte matters, and each region fails with its own reason.
TEST(Manifest, AnyChangedByteIsRefused) {
    const Buf good = signed_by(SEED, manifest_body("hello", IMAGE));
    for (std::size_t i = 0; i < 140; ++i) {
        for (u8 bit : {0x01, 0x80}) {
            Buf b = good;
            b[i] ^= bit;
            VerifyError want = i < 4   ? VerifyError::Malformed
                               : i < 8 ? VerifyError::UnsupportedSchema
                                       : VerifyError::BadSignature;
            EXPECT_EQ(show(outcome(kest_cert::verify(PUB, b, IMAGE))), show(want)) << "byte " << i;
        }
    }
}

TEST(Manifest, FromBytesNeedsWholeBody) {
    const Buf body = manifest_body("hello", IMAGE);
    EXPECT_EQ(show(outcome(kest_cert::Manifest::from_bytes(Buf(body.begin(), body.end() - 1)))),
              show(VerifyError::Malformed));
    auto m = kest_cert::Manifest::from_bytes(body);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value().word, 7u);  // carried, never examined
    EXPECT_EQ(m.value().image_hash, kest_cert::sha256::sha256(IMAGE));
}

// ---- users ----

TEST(UserRecord, PythonSignedVectorAndPasswordHash) {
    const Buf vec = hex(VEC_USER_HEX);
    auto r = authz::verify_user(PUB, vec);
    ASSERT_TRUE(r.ok()) << show(outcome(r));
    const auto& u = r.value();
    EXPECT_EQ(u.name_str().value_or("?"), "alder");
    // Hash made by Python's hashlib: PBKDF2-HMAC-SHA256, 50,000 rounds, salt SHA-256(prefix || padded name).
    EXPECT_EQ(Buf(u.password_hash.begin(), u.password_hash.end()),
              hex("6ec127b6f8a817ebd9cbb0994800a3765e2ad6f51bfef1ef218e3b39630ce3fa"));
    auto salt = authz::pw_salt(PREFIX, kest_cert::pad_name("alder"));
    EXPECT_EQ(Buf(salt.begin(), salt.end()),
              hex("f5c135ee9d44e2df9ede68a7bc8377e26ef18a6ba50559d142d5536bbb376053"));
    auto made = authz::UserRecord::create("alder", str("hunter2"), PREFIX);
    EXPECT_EQ(made.password_hash, u.password_hash);
    auto body = made.to_bytes();
    EXPECT_EQ(Buf(body.begin(), body.end()), Buf(vec.begin(), vec.begin() + 72));
    EXPECT_EQ(signed_by(SEED, Buf(body.begin(), body.end())), vec);
}

TEST(UserRecord, PasswordTests) {
    const auto alder = authz::UserRecord::create("alder", str("hunter2"), PREFIX);
    const auto svc = authz::UserRecord::service("orrin");
    struct Row {
        const authz::UserRecord* user;
        std::string password;
        bool ok;
    } rows[] = {
        {&alder, "hunter2", true},   {&alder, "hunter3", false}, {&alder, "Hunter2", false},
        {&alder, "hunter2 ", false}, {&alder, "", false},        {&svc, "", false},
        {&svc, "hunter2", false},
    };
    for (const auto& r : rows) EXPECT_EQ(r.user->password_ok(str(r.password), PREFIX), r.ok) << r.password;
    authz::SaltPrefix other_prefix = PREFIX;
    other_prefix[11] = '2';
    EXPECT_FALSE(alder.password_ok(str("hunter2"), other_prefix));
    EXPECT_TRUE(svc.is_service());
    EXPECT_FALSE(alder.is_service());
    // Letter case changes the salt; Python's value for "Alder" differs from alder's.
    auto upper = authz::UserRecord::create("Alder", str("hunter2"), PREFIX);
    EXPECT_EQ(Buf(upper.password_hash.begin(), upper.password_hash.end()),
              hex("d90072eb1a0fe497dd11c32199502b482f41be8018f52d62c8c8f2473408294f"));
    // Names that pad alike share the salt: a 40-byte name and its first 32 bytes.
    const std::string long_name = std::string(32, 'x') + "ABCDEFGH";
    EXPECT_EQ(authz::UserRecord::create(long_name, str("pw"), PREFIX).password_hash,
              authz::UserRecord::create(long_name.substr(0, 32), str("pw"), PREFIX).password_hash);
}

// ---- the common check on the three identity kinds ----

struct KindCase {
    const char* kind;
    std::size_t size, body;
    Buf (*make_body)();
    Outcome (*check)(kest::Bytes key, kest::Bytes rec);
};

const KindCase KINDS[] = {
    {"user", 136, 72, [] { return user_body("alder", Buf(32, 0x5a)); },
     [](kest::Bytes k, kest::Bytes r) { return outcome(authz::verify_user(k, r)); }},
    {"grant", 141, 77, [] { return grant_body("alder", 1, "core"); },
     [](kest::Bytes k, kest::Bytes r) { return outcome(authz::verify_grant(k, r)); }},
    {"cluster", 1133, 1069,
     [] {
         return cluster_body("text_tools", {"echo", "cat", "ls"}, 3);
     },
     [](kest::Bytes k, kest::Bytes r) { return outcome(authz::verify_cluster(k, r)); }},
};

TEST(IdentityRecords, CheckOrderPerKind) {
    const auto other = kest_cert::ed25519_pubkey_of(OTHER_SEED);
    const Buf pub(PUB.begin(), PUB.end()), key31(PUB.begin(), PUB.end() - 1);
    for (const auto& k : KINDS) {
        const Buf body = k.make_body();
        const Buf good = signed_by(SEED, body);
        ASSERT_EQ(good.size(), k.size);
        Buf longer = good;
        longer.push_back(1);
        Buf schema1 = body;
        schema1[4] = 1;
        Buf stale_schema = good;
        stale_schema[4] = 1;
        Buf magic = good;
        magic[0] ^= 0x20;
        struct Row {
            const char* what;
            Buf key;
            Buf rec;
            Outcome expect;
        } rows[] = {
            {"valid", pub, good, {}},
            {"one byte longer", pub, longer, {}},
            {"one byte short", pub, Buf(good.begin(), good.end() - 1), VerifyError::Malformed},
            {"body only", pub, body, VerifyError::Malformed},
            {"short, bad key", key31, Buf(good.begin(), good.end() - 1), VerifyError::Malformed},
            {"wrong magic", pub, magic, VerifyError::Malformed},
            {"schema 1, signed", pub, signed_by(SEED, schema1), VerifyError::UnsupportedSchema},
            {"schema 1, stale signature", pub, stale_schema, VerifyError::UnsupportedSchema},
            {"31-byte key", key31, good, VerifyError::InvalidAuthorityKey},
            {"wrong authority", Buf(other.begin(), other.end()), good, VerifyError::BadSignature},
        };
        for (const auto& r : rows)
            EXPECT_EQ(show(k.check(r.key, r.rec)), show(r.expect)) << k.kind << ": " << r.what;
        for (std::size_t i = 8; i < k.size; i += (i < 80 ? 1 : 97)) {
            Buf b = good;
            b[i] ^= 0x04;
            Outcome got = k.check(pub, b);
            // Only a grant's kind byte (1 becomes 5) makes the changed body malformed; a
            // cluster's count of 3 becomes 7, still within the limit.
            bool kind_byte = std::string(k.kind) == "grant" && i == 40;
            EXPECT_EQ(show(got), show(kind_byte ? VerifyError::Malformed : VerifyError::BadSignature))
                << k.kind << " byte " << i;
        }
    }
    // A record of one kind is no record of another.
    const Buf user = signed_by(SEED, KINDS[0].make_body());
    Buf padded_user = user;
    padded_user.resize(2000, 0);
    EXPECT_EQ(show(outcome(authz::verify_grant(PUB, padded_user))), show(VerifyError::Malformed));
    EXPECT_EQ(show(outcome(authz::verify_cluster(PUB, padded_user))), show(VerifyError::Malformed));
}

// ---- grants ----

TEST(Grant, PythonSignedVectorAndEncoding) {
    const Buf vec = hex(VEC_GRANT_HEX);
    auto r = authz::verify_grant(PUB, vec);
    ASSERT_TRUE(r.ok()) << show(outcome(r));
    EXPECT_TRUE(r.value().kind == authz::GrantKind::Cluster);
    EXPECT_EQ(r.value().word, 1u);
    auto body = authz::Grant::create("alder", authz::GrantKind::Cluster, "core", 1).to_bytes();
    EXPECT_EQ(Buf(body.begin(), body.end()), Buf(vec.begin(), vec.begin() + 77));
    auto tool = authz::Grant::create("cedar", authz::GrantKind::Tool, "iambad", 0x01020304).to_bytes();
    EXPECT_EQ(tool[40], 0);
    EXPECT_EQ(Buf(tool.begin() + 73, tool.end()), (Buf{4, 3, 2, 1}));
}

TEST(Grant, KindByte) {
    for (int kind = 0; kind < 256; kind += (kind < 4 ? 1 : 63)) {
        auto rec = signed_by(SEED, grant_body("alder", static_cast<u8>(kind), "core"));
        auto got = outcome(authz::verify_grant(PUB, rec));
        EXPECT_EQ(show(got), show(kind <= 1 ? Outcome{} : Outcome{VerifyError::Malformed})) << kind;
        auto k = authz::GrantKind::from_u8(static_cast<u8>(kind));
        EXPECT_EQ(k.has_value(), kind <= 1);
        if (k) {
            EXPECT_EQ(k->as_u8(), kind);
        }
    }
    // Schema is tested before the kind byte.
    auto rec = signed_by(SEED, grant_body("alder", 9, "core", 1));
    EXPECT_EQ(show(outcome(authz::verify_grant(PUB, rec))), show(VerifyError::UnsupportedSchema));
}

TEST(Grant, Matches) {
    const auto g = authz::Grant::create("root", authz::GrantKind::Cluster, "core", 1);
    const std::string long_user = std::string(32, 'u') + "v";
    const auto long_g = authz::Grant::create(long_user, authz::GrantKind::Tool, "ls", 1);
    const auto nameless =
        authz::Grant::create(std::string(31, 'a') + "\xc3\xa9", authz::GrantKind::Tool, "ls", 1);
    struct Row {
        const authz::Grant* g;
        std::string user, cap;
        authz::GrantKind kind;
        bool match;
    } rows[] = {
        {&g, "root", "core", authz::GrantKind::Cluster, true},
        {&g, "root", "core", authz::GrantKind::Tool, false},
        {&g, "root ", "core", authz::GrantKind::Cluster, false},
        {&g, "Root", "core", authz::GrantKind::Cluster, false},
        {&g, "root", "cor", authz::GrantKind::Cluster, false},
        {&g, "root", "core\0", authz::GrantKind::Cluster, true},  // "core\0" as a C string is "core"
        {&long_g, long_user, "ls", authz::GrantKind::Tool, false},
        {&long_g, long_user.substr(0, 32), "ls", authz::GrantKind::Tool, true},
        {&nameless, std::string(31, 'a'), "ls", authz::GrantKind::Tool, false},
        {&nameless, std::string(31, 'a') + "\xc3", "ls", authz::GrantKind::Tool, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.g->matches(r.user, r.cap, r.kind), r.match) << r.user << "/" << r.cap;
    EXPECT_FALSE(nameless.user_str().has_value());
    EXPECT_EQ(g.capability_str().value_or("?"), "core");
}

// ---- clusters ----

TEST(ClusterDef, PythonSignedVector) {
    const Buf vec = hex(VEC_CLUSTER_HEX);
    auto r = authz::verify_cluster(PUB, vec);
    ASSERT_TRUE(r.ok()) << show(outcome(r));
    EXPECT_EQ(r.value().name_str().value_or("?"), "text_tools");
    EXPECT_EQ(r.value().count, 3);
    std::vector<std::string> seen;
    r.value().for_each_member([&](std::string_view m) { seen.emplace_back(m); });
    EXPECT_EQ(seen, (std::vector<std::string>{"echo", "cat", "ls"}));
}

TEST(ClusterDef, MemberCountLimit) {
    std::vector<std::string> slots;
    for (int i = 0; i < 32; ++i) slots.push_back("t" + std::to_string(i));
    struct Row {
        int count;
        bool sign;
        Outcome expect;
    } rows[] = {
        {0, true, {}},
        {32, true, {}},
        {33, true, VerifyError::Malformed},
        {33, false, VerifyError::Malformed},  // refused before the signature is looked at
        {255, true, VerifyError::Malformed},
    };
    for (const auto& r : rows) {
        Buf body = cluster_body("big", slots, static_cast<u8>(r.count));
        Buf rec = r.sign ? signed_by(SEED, body) : body;
        if (!r.sign) rec.resize(1133, 0);
        EXPECT_EQ(show(outcome(authz::verify_cluster(PUB, rec))), show(r.expect)) << r.count;
    }
    auto full = authz::verify_cluster(PUB, signed_by(SEED, cluster_body("big", slots, 32)));
    ASSERT_TRUE(full.ok());
    EXPECT_TRUE(full.value().has_member("t31"));
}

TEST(ClusterDef, MembershipUsesOnlyCountedTextSlots) {
    auto rec = signed_by(SEED, cluster_body("c", {"echo", "cat\xff", "ls", "grep"}, 3));
    auto r = authz::verify_cluster(PUB, rec);
    ASSERT_TRUE(r.ok());
    const auto& c = r.value();
    struct Row {
        std::string tool;
        bool member;
    } rows[] = {
        {"echo", true},  {"ls", true},       {"grep", false},  // fourth slot, beyond count
        {"cat", false},  {"cat\xff", false},                   // not text
        {"Echo", false}, {"", false},        {"ech", false},
    };
    for (const auto& row : rows) EXPECT_EQ(c.has_member(row.tool), row.member) << row.tool;
    std::vector<std::string> seen;
    c.for_each_member([&](std::string_view m) { seen.emplace_back(m); });
    EXPECT_EQ(seen, (std::vector<std::string>{"echo", "ls"}));
}

}  // namespace
