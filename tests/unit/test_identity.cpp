// Identity: the user table, authentication and its throttle, grant decisions and
// the local certificate authority's regions, on a fake data volume.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "identity_fakes.hpp"
#include "kest/build_settings.hpp"
#include "kest/builtin_records.hpp"
#include "kest_cert/ed25519.hpp"
#include "trust/authz.hpp"
#include "trust/localca.hpp"
#include "trust/users.hpp"

namespace {

using identity_fakes::CountingWaiter;
using identity_fakes::FakeDisk;
using identity_fakes::setting;
using kest::u32;
using kest::u8;
namespace rec = kest_cert::authz;

kest::Bytes bytes(std::string_view s) { return kest::as_bytes(s.data(), s.size()); }

using Seed = std::array<u8, 32>;
// A second signing key. Records signed with it are well formed but must fail verification against
// the machine's key.
constexpr Seed OTHER_SEED = {7, 7, 7, 7, 7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8,
                             9, 9, 9, 9, 9, 9, 9, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// Appends the 64-byte Ed25519 signature to the body, which is how a record lies in a region. A
// user record is 136 bytes in all, so its body is 72; a grant is 141, so its body is 77.
template <std::size_t B>
std::vector<u8> signed_with(const Seed& seed, const std::array<u8, B>& body) {
    std::vector<u8> r(body.begin(), body.end());
    auto sig = kest_cert::ed25519_sign(seed, body);
    r.insert(r.end(), sig.begin(), sig.end());
    return r;
}
std::vector<u8> user_rec(const Seed& seed, const rec::UserRecord& u) {
    return signed_with(seed, u.to_bytes());
}
// A record with a name but no usable password. Many tests use it as a plain filler where only the
// name or the slot matters.
std::vector<u8> service_rec(const Seed& seed, std::string_view name) {
    return user_rec(seed, rec::UserRecord::service(name));
}
std::vector<u8> grant_rec(const Seed& seed, std::string_view user, rec::GrantKind k, std::string_view cap) {
    return signed_with(seed, rec::Grant::create(user, k, cap, 1).to_bytes());
}

// A region image: header with `count`, then the records as given.
std::vector<u8> region_of(const localca::Region& r, const std::vector<std::vector<u8>>& recs,
                          std::optional<u32> count = std::nullopt) {
    // The image has the region's full size and is zero past the last record, so unused slots hold
    // no valid signature. The magic takes bytes 0 to 3, the little-endian count bytes 4 to 7, and
    // records follow without gaps. The caller must pass records that fit.
    std::vector<u8> out(r.bytes(), 0);
    std::memcpy(out.data(), r.magic.data(), 4);
    // A given count overrides the true number, which lets a test write a header that claims more
    // records than are there.
    kest::store_le32(out.data() + 4, count ? *count : static_cast<u32>(recs.size()));
    std::size_t at = localca::HEADER;
    for (const auto& x : recs) {
        std::memcpy(out.data() + at, x.data(), x.size());
        at += x.size();
    }
    return out;
}

// Reads the count from the fake disk itself, not from the start-up copy, so it shows a change
// before any restart.
u32 disk_count(const FakeDisk& d, const localca::Region& r) {
    return localca::count_of(d.region(r), r.magic);
}

// Pads the number to two digits, so name("u", 3) is "u03". In the table tests the number equals
// the expected position, which makes a shifted entry easy to spot.
std::string name(const char* prefix, unsigned i) {
    char b[16];
    std::snprintf(b, sizeof b, "%s%02u", prefix, i);
    return b;
}

// The code under test keeps its disk, its waiter, its start-up copies and its failure counts in
// globals. The fixture therefore installs fresh fakes before each test and takes them out
// afterwards.
class Identity : public ::testing::Test {
protected:
    FakeDisk disk;
    CountingWaiter waiter;

    // The disk must be set before restart, because init reads the regions from it. The failure
    // counts are cleared by hand since they outlive a test and would lengthen the delays in the
    // next one.
    void SetUp() override {
        localca::use_disk(&disk);
        users::use_waiter(&waiter);
        for (auto& fails : users::AUTH_FAILS) fails.store(0);
        restart();
    }
    // init runs after the disk is detached, so the copies are not left holding this test's
    // records.
    void TearDown() override {
        localca::use_disk(nullptr);
        users::use_waiter(nullptr);
        localca::init();
    }
    // What a new start does: the start-up copies are read again.
    void restart() { localca::init(); }

    bool login(std::string_view user, std::string_view pw) { return users::authenticate(user, bytes(pw)); }
    std::string pw(const char* account) { return setting(std::string(account) + "_password"); }
};

// ---------------------------------------------------------------- user table

TEST_F(Identity, BuiltInPositionsAndNamesThatHaveNoIndex) {
    EXPECT_EQ(users::index("root"), 0);
    EXPECT_EQ(users::index("alder"), 1);
    EXPECT_EQ(users::index("birch"), 2);
    // Names are compared exactly: another case or a trailing space makes a different, unknown
    // name.
    for (const char* n : {"", "Root", "ROOT", "root ", "nobody", "cedar"}) EXPECT_FALSE(users::index(n)) << n;
    EXPECT_FALSE(users::nth(3));
    EXPECT_EQ(users::name_at(2), "birch");
    EXPECT_FALSE(users::name_at(3));
    // Canonical names live in the kernel image itself.
    auto c = users::canonical("alder");
    ASSERT_TRUE(c);
    // The pointer is compared, not only the text, because the point is where the returned view
    // lives. An equal string held elsewhere would pass a comparison of contents.
    const char* lo = reinterpret_cast<const char*>(kest::builtin::USERS.data());
    EXPECT_TRUE(c->data() >= lo && c->data() < lo + kest::builtin::USERS.size());
    EXPECT_FALSE(users::canonical("Alder"));
    std::vector<std::string> names;
    users::for_each_name([&](std::string_view n) { names.emplace_back(n); });
    EXPECT_EQ(names, (std::vector<std::string>{"root", "alder", "birch"}));
    EXPECT_FALSE(users::is_service("root"));
    EXPECT_FALSE(users::is_service("nobody"));
}

TEST_F(Identity, BuiltInPasswordsFromTheSettingsFile) {
    EXPECT_TRUE(login("root", pw("root")));
    EXPECT_TRUE(login("alder", pw("alder")));
    EXPECT_TRUE(login("birch", pw("birch")));
    EXPECT_FALSE(login("birch", pw("alder")));
    EXPECT_FALSE(login("Root", pw("root")));
    EXPECT_FALSE(login("nobody", ""));
}

TEST_F(Identity, FirstLocalUserTakesPositionThreeAfterTheNextStart) {
    // create_user changes the disk only. The table is built from the copy read at start, so the
    // account has no index and cannot log in until restart.
    ASSERT_TRUE(localca::create_user("cedar", bytes("cedar-pw")).ok());
    EXPECT_FALSE(users::index("cedar"));  // on disk, not yet in the table
    EXPECT_FALSE(login("cedar", "cedar-pw"));
    restart();
    EXPECT_EQ(users::index("cedar"), 3);
    EXPECT_EQ(users::name_at(3), "cedar");
    EXPECT_TRUE(login("cedar", "cedar-pw"));
    EXPECT_FALSE(login("cedar", "cedar-pX"));
    // Its name lives in the start-up copy.
    auto c = users::canonical("cedar");
    ASSERT_TRUE(c);
    const char* lo = reinterpret_cast<const char*>(localca::USERS_CACHE.data());
    EXPECT_TRUE(c->data() >= lo && c->data() < lo + localca::IMAGE_SIZE);
}

TEST_F(Identity, LocalUserWithABuiltInNameIsShadowed) {
    ASSERT_TRUE(localca::create_user("root", bytes("impostor")).ok());
    restart();
    // The local record still holds position 3 and is reachable by position, but a search by name
    // stops at the built-in entry at 0. Going from position to name and back therefore does not
    // return to 3 for a shadowed account.
    auto r = users::nth(3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name_str(), "root");
    EXPECT_EQ(users::index("root"), 0);
    const char* lo = reinterpret_cast<const char*>(kest::builtin::USERS.data());
    auto c = users::canonical("root");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->data() >= lo && c->data() < lo + kest::builtin::USERS.size());
    EXPECT_EQ(users::name_at(3), "root");
    EXPECT_FALSE(login("root", "impostor"));
    EXPECT_TRUE(login("root", pw("root")));
}

TEST_F(Identity, ThirtyLocalUsersFromAFixtureRegion) {
    std::vector<std::vector<u8>> recs;
    // Thirty local records fill positions 3 to 32, after the three built-in ones. Only position 20
    // gets a password, to test an account that is in the table but past the indexed part.
    for (unsigned pos = 3; pos < 33; ++pos) {
        if (pos == 20)
            recs.push_back(user_rec(
                localca::MACHINE_SEED,
                rec::UserRecord::create(name("u", pos), bytes("pw20"), kest::settings::PW_SALT_PREFIX)));
        else
            recs.push_back(service_rec(localca::MACHINE_SEED, name("u", pos)));
    }
    disk.put_region(localca::USER_REGION, region_of(localca::USER_REGION, recs));
    restart();
    for (unsigned pos = 3; pos < 33; ++pos) {
        auto r = users::nth(pos);
        ASSERT_TRUE(r) << pos;
        EXPECT_EQ(r->name_str(), name("u", pos));
        EXPECT_EQ(users::canonical(name("u", pos)), name("u", pos));
        // nth and canonical reach every record, but index gives out only positions below 16. An
        // account beyond that exists without an index, so is_service is false for it too.
        if (pos < 16) {
            EXPECT_EQ(users::index(name("u", pos)), pos);
            EXPECT_TRUE(users::is_service(name("u", pos)));
        } else {
            EXPECT_FALSE(users::index(name("u", pos))) << pos;
            EXPECT_FALSE(users::name_at(pos) && pos < 16);
        }
    }
    EXPECT_FALSE(users::nth(33));
    std::vector<std::string> names;
    users::for_each_name([&](std::string_view n) { names.emplace_back(n); });
    // The walk over names stops at the same limit: three built-in names plus u03 to u15 make 16.
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names[15], "u15");
    EXPECT_FALSE(users::is_service("u16"));  // no index
    // Position 20's own hash does not log it in; an override does.
    EXPECT_FALSE(login("u20", "pw20"));
    ASSERT_TRUE(localca::set_password("u20", bytes("fresh")).ok());
    EXPECT_TRUE(login("u20", "fresh"));
    // The region is full: a 31st local user is refused and nothing changes on disk.
    const auto before = disk.region(localca::USER_REGION);
    auto full = localca::create_service("late");
    ASSERT_FALSE(full.ok());
    EXPECT_STREQ(full.error(), "record region full");
    EXPECT_EQ(disk.region(localca::USER_REGION), before);
}

TEST_F(Identity, ServicesCannotLogIn) {
    ASSERT_TRUE(localca::create_service("orrin").ok());
    restart();
    EXPECT_EQ(users::index("orrin"), 3);
    EXPECT_TRUE(users::is_service("orrin"));
    // The empty password is tried as well, since a record without a password must not match an
    // empty one.
    EXPECT_FALSE(login("orrin", ""));
    EXPECT_FALSE(login("orrin", "anything"));
}

TEST_F(Identity, OverridesActAtOnceAndReplaceEachOther) {
    // Unlike a new account, a password override needs no restart: the old password stops working
    // and the new one starts with the next login.
    ASSERT_TRUE(localca::set_password("alder", bytes("one")).ok());
    EXPECT_FALSE(login("alder", pw("alder")));
    EXPECT_TRUE(login("alder", "one"));
    ASSERT_TRUE(localca::set_password("alder", bytes("two")).ok());
    EXPECT_FALSE(login("alder", "one"));
    EXPECT_TRUE(login("alder", "two"));
    // Two changes for one account leave one record, because the second replaces the first in its
    // slot. Another account's override takes a new slot.
    EXPECT_EQ(disk_count(disk, localca::CRED_REGION), 1u);
    ASSERT_TRUE(localca::set_password("birch", bytes("three")).ok());
    EXPECT_EQ(disk_count(disk, localca::CRED_REGION), 2u);
    EXPECT_TRUE(login("alder", "two"));
    EXPECT_TRUE(login("birch", "three"));
    EXPECT_TRUE(login("root", pw("root")));
    // Matching is by padded name: a long name finds the override of its first 32 bytes.
    const std::string long_name(40, 'q');
    // The account does not exist, and set_password accepts it all the same. The 40 letters are cut
    // to 32, so the first 32 find the record, while 31 letters pad to a different name and do not.
    ASSERT_TRUE(localca::set_password(long_name, bytes("x")).ok());
    EXPECT_TRUE(localca::password_override(long_name.substr(0, 32)));
    EXPECT_FALSE(localca::password_override(long_name.substr(0, 31)));
}

TEST_F(Identity, RegionsFullAt31Users59GrantsAnd31OverrideNames) {
    // The numbers in the test's name are the first entries refused: 30 users, 58 grants and 30
    // override names fit, and the next of each must fail with the region's own message.
    for (unsigned i = 0; i < 30; ++i)
        ASSERT_TRUE(
            localca::append(localca::USER_REGION, service_rec(localca::MACHINE_SEED, name("s", i))).ok());
    auto u = localca::create_service("s30");
    ASSERT_FALSE(u.ok());
    EXPECT_STREQ(u.error(), "record region full");
    // Neither the users nor their accounts exist. Issuing a grant does not check the user, so the
    // region can be filled with made-up names.
    for (unsigned i = 0; i < 58; ++i) ASSERT_TRUE(localca::issue_grant(name("g", i), "ls", false).ok()) << i;
    auto g = localca::issue_grant("g58", "ls", false);
    ASSERT_FALSE(g.ok());
    EXPECT_STREQ(g.error(), "record region full");
    EXPECT_EQ(disk_count(disk, localca::GRANT_REGION), 58u);
    for (unsigned i = 0; i < 30; ++i) {
        const auto r = service_rec(localca::MACHINE_SEED, name("p", i));
        ASSERT_TRUE(localca::upsert_cred(kest_cert::pad_name(name("p", i)), r).ok());
    }
    auto p = localca::set_password("p30", bytes("x"));
    ASSERT_FALSE(p.ok());
    EXPECT_STREQ(p.error(), "credential region full");
    // Replacing an existing name still works in a full region.
    EXPECT_TRUE(localca::set_password("p29", bytes("x")).ok());
    EXPECT_EQ(disk_count(disk, localca::CRED_REGION), 30u);
    restart();
    // Three built-in and 30 local records take positions 0 to 32, so 33 is the first empty one.
    EXPECT_TRUE(users::nth(32));
    EXPECT_FALSE(users::nth(33));
    EXPECT_TRUE(authz::has_grant("g57", "ls", false));
    EXPECT_FALSE(authz::has_grant("g58", "ls", false));
}

TEST_F(Identity, CountFieldsOfAThousandAreNeverFollowedPastTheRegion) {
    const auto cedar = user_rec(localca::MACHINE_SEED,
                                rec::UserRecord::create("cedar", bytes("c"), kest::settings::PW_SALT_PREFIX));
    // Each region holds one real record but claims 1000. A loop that trusted the count would run
    // off the end of the copy: 1000 user slots would need 136,000 bytes, and the copy has 8192.
    disk.put_region(localca::USER_REGION,
                    region_of(localca::USER_REGION, {service_rec(localca::MACHINE_SEED, "svc")}, 1000));
    disk.put_region(
        localca::GRANT_REGION,
        region_of(localca::GRANT_REGION,
                  {grant_rec(localca::MACHINE_SEED, "birch", rec::GrantKind::Tool, "tw-cli")}, 1000));
    disk.put_region(localca::CRED_REGION, region_of(localca::CRED_REGION, {cedar}, 1000));
    restart();
    std::size_t user_slots = 0, grant_slots = 0;
    // The callback counts the slot and returns whether it has the full record size. It is handed
    // raw slots, signed or not, so the zeroed ones are counted as well.
    localca::for_each_user_cert([&](kest::Bytes s) { return ++user_slots, s.size() == 136; });
    localca::for_each_grant_cert([&](kest::Bytes s) { return ++grant_slots, s.size() == 141; });
    EXPECT_EQ(user_slots, (8192u - 8) / 136);  // up to the copy's end, never past it
    EXPECT_EQ(grant_slots, (8192u - 8) / 141);
    EXPECT_EQ(users::index("svc"), 3);
    // The slots after the first are zero and fail verification, so the false count adds no
    // accounts.
    EXPECT_FALSE(users::nth(4));
    EXPECT_TRUE(authz::may_run_bare("birch", "tw-cli"));
    EXPECT_TRUE(localca::password_override("cedar"));
    EXPECT_FALSE(localca::password_override("nobody"));
    auto a = localca::create_service("x");
    ASSERT_FALSE(a.ok());
    // A count above the capacity is treated as full, so nothing is appended and no offset is
    // worked out from it.
    EXPECT_STREQ(a.error(), "record region full");
    auto g = localca::issue_grant("x", "y", true);
    ASSERT_FALSE(g.ok());
    EXPECT_STREQ(g.error(), "record region full");
    auto p = localca::set_password("x", bytes("y"));
    ASSERT_FALSE(p.ok());
    EXPECT_STREQ(p.error(), "credential region full");
}

TEST_F(Identity, RecordsSignedWithAnotherKeyAreIgnored) {
    // The foreign record comes first on purpose. "real" still gets position 3, which shows that a
    // rejected record takes no position and does not end the search.
    disk.put_region(localca::USER_REGION,
                    region_of(localca::USER_REGION, {service_rec(OTHER_SEED, "ghost"),
                                                     service_rec(localca::MACHINE_SEED, "real")}));
    disk.put_region(
        localca::GRANT_REGION,
        region_of(localca::GRANT_REGION, {grant_rec(OTHER_SEED, "alder", rec::GrantKind::Tool, "iambad")}));
    disk.put_region(
        localca::CRED_REGION,
        region_of(localca::CRED_REGION,
                  {user_rec(OTHER_SEED, rec::UserRecord::create("alder", bytes("evil"),
                                                                kest::settings::PW_SALT_PREFIX))}));
    restart();
    EXPECT_FALSE(users::canonical("ghost"));
    EXPECT_EQ(users::index("real"), 3);
    EXPECT_FALSE(authz::may_run_bare("alder", "iambad"));
    EXPECT_FALSE(localca::password_override("alder"));
    // With the foreign override ignored, alder's own record decides, so the forged password fails
    // and the usual one works.
    EXPECT_FALSE(login("alder", "evil"));
    EXPECT_TRUE(login("alder", pw("alder")));
    // A built-in-key record in a local region is not local: the local key is the only one there.
    disk.put_region(localca::USER_REGION,
                    region_of(localca::USER_REGION, {std::vector<u8>(kest::builtin::USERS.begin(),
                                                                     kest::builtin::USERS.begin() + 136)}));
    restart();
    EXPECT_FALSE(users::nth(3));
}

TEST_F(Identity, WithoutADataVolumeEveryChangeSaysSo) {
    disk.attached = false;
    restart();
    // The four changes run while the array is being filled, with the disk already detached. The
    // loop then only compares their results.
    struct Case {
        localca::Outcome got;
        const char* want;
    } cases[] = {
        {localca::create_user("a", bytes("b")), "no data disk"},
        {localca::create_service("a"), "no data disk"},
        {localca::issue_grant("a", "b", false), "no data disk"},
        {localca::set_password("a", bytes("b")), "no data disk (password change needs persistent storage)"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got.ok());
        EXPECT_STREQ(c.got.error(), c.want);
    }
    EXPECT_TRUE(disk.written.empty());
    EXPECT_FALSE(localca::password_override("root"));
    // Built-in accounts do not depend on the data volume, so root can still log in without one.
    EXPECT_TRUE(login("root", pw("root")));
}

TEST_F(Identity, UnreadableRegionIsNotRewritten) {
    ASSERT_TRUE(localca::create_service("orrin").ok());
    // The record itself lies in the region's first sector, yet one bad sector further on empties
    // the whole copy: a region is read in full or not at all.
    disk.bad_reads = {localca::USER_REGION.start + 5};
    restart();
    EXPECT_FALSE(users::nth(3));  // empty copy for this run
    disk.written.clear();
    auto a = localca::create_service("other");
    ASSERT_FALSE(a.ok());
    // The change fails before anything is written. Building a new region from the empty copy would
    // have wiped out orrin's record. The message speaks of a write although the read is what
    // failed.
    EXPECT_STREQ(a.error(), "disk write failed");
    EXPECT_TRUE(disk.written.empty());
    disk.bad_reads.clear();
    restart();
    // Once the sector reads again, the old record is back and the refused one is absent.
    EXPECT_EQ(users::index("orrin"), 3);
    EXPECT_FALSE(users::index("other"));
}

TEST_F(Identity, ARegionWithAnotherMagicStartsAfresh) {
    // The junk also fills the count field, which would read as a huge number. Without the right
    // magic it counts as 0, so the first append starts at slot 0 and the count becomes 1.
    std::vector<u8> junk(localca::GRANT_REGION.bytes(), 0xA5);
    disk.put_region(localca::GRANT_REGION, junk);
    restart();
    EXPECT_FALSE(authz::has_grant("alder", "iambad", false));
    ASSERT_TRUE(localca::issue_grant("alder", "iambad", false).ok());
    EXPECT_EQ(disk_count(disk, localca::GRANT_REGION), 1u);
    restart();
    EXPECT_TRUE(authz::may_run_bare("alder", "iambad"));
}

// ---------------------------------------------------------------- grants

TEST_F(Identity, BareRunsFollowCoreAndToolGrants) {
    // A bare run needs a core tool or a direct grant for that tool. A grant for another cluster is
    // not enough: root holds services, yet tallow is refused until the cluster is named. Tool
    // names are compared by case, and an unknown or empty user gets nothing, not even ls.
    struct Case {
        const char* user;
        const char* tool;
        bool bare;
    } cases[] = {
        {"birch", "ls", true},       {"birch", "gsh", true},    {"birch", "fcache_test", true},
        {"birch", "tw-cli", false},  {"birch", "Ls", false},    {"alder", "tw-cli", false},
        {"alder", "echo", true},     {"root", "tallow", false}, {"root", "iambad", false},
        {"root", "list_get", false}, {"nobody", "ls", false},   {"", "ls", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(authz::may_run_bare(c.user, c.tool), c.bare) << c.user << " " << c.tool;
    // After the cluster's name: a grant for the cluster and its membership.
    auto after = [](const char* user, const char* cluster, const char* tool) {
        // Both halves are needed: the user's grant names the cluster, and the cluster's own list
        // must contain the tool. An unknown cluster gives no definition and is refused before the
        // list is read.
        auto def = authz::find_cluster(cluster);
        return authz::has_grant(user, cluster, true) && def && def->has_member(tool);
    };
    EXPECT_TRUE(after("alder", "server_tools", "tw-cli"));
    EXPECT_TRUE(after("root", "services", "tallow"));
    EXPECT_FALSE(after("birch", "server_tools", "tw-cli"));
    EXPECT_FALSE(after("alder", "services", "tallow"));
    EXPECT_FALSE(authz::has_grant("root", "services", false));  // the kind counts
}

TEST_F(Identity, IsClusterForTheSixNamesOnly) {
    for (const char* c : {"core", "text_tools", "iamgood", "lists", "services", "server_tools"})
        EXPECT_TRUE(authz::is_cluster(c)) << c;
    for (const char* c : {"Core", "service", "ls", "tallow", "tw-cli", "iambad", "", "core "})
        EXPECT_FALSE(authz::is_cluster(c)) << c;
    auto core = authz::find_cluster("core");
    ASSERT_TRUE(core);
    EXPECT_EQ(core->count, 31);
    std::vector<std::string> order;
    // Members come in their stored order, and the list is compared unsorted, so a change of order
    // fails here.
    authz::find_cluster("services")->for_each_member([&](std::string_view m) { order.emplace_back(m); });
    EXPECT_EQ(order, (std::vector<std::string>{"orrin", "ferrow", "delver", "tallow", "spin"}));
}

TEST_F(Identity, AGrantIssuedNowActsAfterTheNextStart) {
    ASSERT_TRUE(localca::issue_grant("alder", "iambad", false).ok());
    // Grants are checked against the copy read at start, so a new one has no effect until restart,
    // unlike a password override.
    EXPECT_FALSE(authz::may_run_bare("alder", "iambad"));
    restart();
    EXPECT_TRUE(authz::may_run_bare("alder", "iambad"));
    EXPECT_FALSE(authz::may_run_bare("birch", "iambad"));
    // A grant for a cluster that does not exist is held but lets nothing run.
    ASSERT_TRUE(localca::issue_grant("birch", "nosuch", true).ok());
    restart();
    EXPECT_TRUE(authz::has_grant("birch", "nosuch", true));
    EXPECT_FALSE(authz::is_cluster("nosuch"));
    EXPECT_TRUE(authz::may_run_bare("alder", "iambad"));
}

// ---------------------------------------------------------------- throttle

TEST_F(Identity, ThrottleStepsGrowToSeventeenAndResetOnSuccess) {
    constexpr unsigned long long STEP = users::PAUSES_PER_STEP;
    // Makes one failed attempt and returns how many delay steps it cost. Both routes, a real login
    // and a direct call, must add to the same count. It also checks that the wait is made of whole
    // steps and yields the processor at the set interval.
    auto fail_steps = [&](bool via_login) {
        waiter.reset();
        bool ok = via_login ? login("alder", "wrong") : users::throttle("alder", false);
        EXPECT_FALSE(ok);
        EXPECT_EQ(waiter.pauses % STEP, 0u);
        EXPECT_EQ(waiter.yields, waiter.pauses / users::PAUSES_PER_YIELD);
        EXPECT_LE(waiter.max_pauses_between_yields, users::PAUSES_PER_YIELD);
        return waiter.pauses / STEP;
    };
    EXPECT_EQ(fail_steps(true), 1u);
    EXPECT_EQ(fail_steps(true), 2u);
    // The first two failures cost 1 and 2 steps, and these go on from 3 to 17. The next two
    // failures still cost 17, so the delay stops growing there.
    for (unsigned long long want = 3; want <= 17; ++want) EXPECT_EQ(fail_steps(false), want);
    EXPECT_EQ(fail_steps(false), 17u);
    EXPECT_EQ(fail_steps(true), 17u);
    waiter.reset();
    EXPECT_TRUE(login("alder", pw("alder")));
    // A correct password costs no delay even after a long run of failures, and it clears the
    // count, so the next failure starts again at one step.
    EXPECT_EQ(waiter.pauses, 0u);
    EXPECT_EQ(users::AUTH_FAILS[*users::index("alder")].load(), 0u);
    EXPECT_EQ(fail_steps(true), 1u);
    EXPECT_TRUE(users::throttle("alder", true));
    EXPECT_EQ(fail_steps(false), 1u);
}

// Each account keeps its own count: a success on one resets only that one, so
// interleaving correct logins to one's own account with guesses at root's
// password does not keep root's delay at one step.
TEST_F(Identity, ThrottleCountsPerAccount) {
    auto steps = [&](std::string_view name, std::string_view password) {
        waiter.reset();
        (void)login(name, password);
        return waiter.pauses / users::PAUSES_PER_STEP;
    };
    const std::string alder = pw("alder");
    // The rows run in order and build on each other. Root goes 1, 2, 3, 4, 5 although alder logs
    // in between, while alder drops back to 1 after a success. The two unknown names cost 1 and
    // then 2 because they share one count.
    struct Step {
        std::string_view name, password;
        unsigned long long want_steps;
    } table[] = {
        {"root", "guess1", 1}, {"alder", alder, 0},      {"root", "guess2", 2}, {"alder", alder, 0},
        {"root", "guess3", 3}, {"alder", "wrong", 1},    {"birch", "wrong", 1}, {"root", "guess4", 4},
        {"nosuch", "x", 1},    {"other-nobody", "x", 2}, {"alder", alder, 0},   {"alder", "wrong", 1},
        {"root", "guess5", 5},
    };
    for (const Step& s : table)
        EXPECT_EQ(steps(s.name, s.password), s.want_steps) << s.name << " " << s.password;
    // All names without an index fall to one shared entry, so trying many made-up names still
    // meets a growing delay.
    EXPECT_EQ(users::throttle_account("nosuch"), users::NO_IDENTITY);
    EXPECT_EQ(users::throttle_account("root"), *users::index("root"));
}

TEST_F(Identity, OtherTasksRunWhileACallerIsThrottled) {
    // Six failures first, so the measured call is the seventh and waits 7 steps.
    for (int i = 0; i < 6; ++i) (void)users::throttle("alder", false);
    waiter.reset();
    // Another task that echoes console input: it must get the processor well
    // within one delay step, again and again, while the caller waits 7 steps.
    unsigned long long runs = 0, last_at = 0, longest_gap = 0;
    waiter.other_task = [&] {
        ++runs;
        // Time is measured in pauses. The longest stretch without a turn for the other task must
        // stay within a hundredth of one step, however long the whole delay is.
        longest_gap = std::max(longest_gap, waiter.pauses - last_at);
        last_at = waiter.pauses;
    };
    EXPECT_FALSE(users::throttle("alder", false));
    EXPECT_EQ(waiter.pauses, 7ull * users::PAUSES_PER_STEP);
    EXPECT_EQ(runs, 7ull * users::PAUSES_PER_STEP / users::PAUSES_PER_YIELD);
    EXPECT_LE(longest_gap, users::PAUSES_PER_STEP / 100);
}

// ---------------------------------------------------------------- writing back

TEST_F(Identity, OnlyChangedSectorsAreWrittenHeaderLast) {
    const u32 s = localca::USER_REGION.start;
    disk.written.clear();
    ASSERT_TRUE(localca::create_service("a0").ok());  // bytes 8..144: sector 0 only
    EXPECT_EQ(disk.written, (std::vector<u32>{s}));
    ASSERT_TRUE(localca::create_service("a1").ok());
    ASSERT_TRUE(localca::create_service("a2").ok());
    disk.written.clear();
    ASSERT_TRUE(localca::create_service("a3").ok());  // bytes 416..552: sectors 1 then 0
    // Slot 3 starts at 8 + 3 * 136 = 416 and crosses the sector edge at 512. The sector holding
    // the count goes last, so the count never covers a record that is not fully written.
    EXPECT_EQ(disk.written, (std::vector<u32>{s + 1, s}));
    // An override replaced in place writes its own sectors only (the count stands).
    const u32 c = localca::CRED_REGION.start;
    for (unsigned i = 0; i < 5; ++i)
        ASSERT_TRUE(localca::upsert_cred(kest_cert::pad_name(name("p", i)),
                                         service_rec(localca::MACHINE_SEED, name("p", i)))
                        .ok());
    disk.written.clear();
    // Slot 4 is bytes 552..688: sector 1 alone.
    ASSERT_TRUE(
        localca::upsert_cred(kest_cert::pad_name("p04"), service_rec(localca::MACHINE_SEED, "p04")).ok());
    // Sector 0 is left alone because a replacement does not change the count.
    EXPECT_EQ(disk.written, (std::vector<u32>{c + 1}));
}

// For every fill level and every sector the write fails at, an append leaves the
// region as it was: the same bytes under the old count, every old record valid.
void check_failed_appends(FakeDisk& disk, const localca::Region& r,
                          const std::function<std::vector<u8>(unsigned)>& make) {
    std::vector<std::vector<u8>> recs;
    for (unsigned n = 0; n < r.capacity(); ++n) {
        disk.put_region(r, region_of(r, recs));
        const auto next = make(n);
        // Offset of the new record. For users with n = 3 it is 416, and the record ends at byte
        // 551, so it lies in sectors 0 and 1.
        const std::size_t lo = localca::HEADER + n * r.record;
        for (u32 bad = r.start; bad < r.start + r.sectors; ++bad) {
            disk.bad_write = bad;
            const auto before = disk.region(r);
            auto out = localca::append(r, next);
            // The append must fail exactly when the bad sector is one it writes: the header's
            // sector, or one of those from the record's first byte to its last. A bad sector
            // elsewhere must go unnoticed.
            const bool touched =
                bad == r.start || (bad - r.start >= lo / 512 && bad - r.start <= (lo + r.record - 1) / 512);
            ASSERT_EQ(out.ok(), !touched) << n << " " << bad;
            if (touched) {
                EXPECT_STREQ(out.error(), "disk write failed");
                const auto after = disk.region(r);
                ASSERT_EQ(localca::count_of(after, r.magic), n);
                // Only the bytes before the new record are compared. Part of the new record may
                // have reached the disk after them, but the old count leaves it outside the
                // region's contents.
                EXPECT_TRUE(std::equal(after.begin(), after.begin() + lo, before.begin())) << n << " " << bad;
            } else {
                // The append went through, so the old image is put back; otherwise the next bad
                // sector would be tried with one record too many.
                disk.put_region(r, before);
            }
        }
        disk.bad_write.reset();
        recs.push_back(next);
    }
}

TEST_F(Identity, FailedWriteAtEverySectorLeavesPreviousRecords) {
    check_failed_appends(disk, localca::USER_REGION,
                         [](unsigned i) { return service_rec(localca::MACHINE_SEED, name("u", i)); });
    check_failed_appends(disk, localca::GRANT_REGION, [](unsigned i) {
        return grant_rec(localca::MACHINE_SEED, name("u", i), rec::GrantKind::Tool, "ls");
    });
    // Credential region, adding new names through upsert_cred.
    std::vector<std::vector<u8>> recs;
    const auto& r = localca::CRED_REGION;
    for (unsigned n = 0; n < r.capacity(); ++n) {
        const auto next = service_rec(localca::MACHINE_SEED, name("p", n));
        for (u32 bad = r.start; bad < r.start + r.sectors; ++bad) {
            // The region is rebuilt for each bad sector. If the new name were left from an earlier
            // pass, upsert_cred would replace it in place and the test would no longer cover
            // adding.
            disk.put_region(r, region_of(r, recs));
            disk.bad_write = bad;
            auto out = localca::upsert_cred(kest_cert::pad_name(name("p", n)), next);
            const auto after = disk.region(r);
            if (!out.ok()) {
                // The old count has to stand, every earlier override must still be found, and the
                // new name must not be.
                ASSERT_EQ(localca::count_of(after, r.magic), n);
                disk.bad_write.reset();
                for (unsigned k = 0; k < n; ++k)
                    EXPECT_TRUE(localca::password_override(name("p", k))) << n << " " << k;
                EXPECT_FALSE(localca::password_override(name("p", n)));
            }
        }
        disk.bad_write.reset();
        recs.push_back(next);
    }
}

TEST_F(Identity, TornOverrideFallsBackToTheAccountsOwnHash) {
    // Fill alder's override into slot 3 (bytes 416..552, across sectors 0 and 1).
    for (unsigned i = 0; i < 3; ++i)
        ASSERT_TRUE(localca::upsert_cred(kest_cert::pad_name(name("p", i)),
                                         service_rec(localca::MACHINE_SEED, name("p", i)))
                        .ok());
    ASSERT_TRUE(localca::set_password("alder", bytes("first")).ok());
    EXPECT_TRUE(login("alder", "first"));
    // The replacement's second sector lands (written first), its first does not:
    // the record is torn, fails verification, and alder's built-in record decides again.
    disk.bad_write = localca::CRED_REGION.start;
    auto out = localca::set_password("alder", bytes("second"));
    ASSERT_FALSE(out.ok());
    EXPECT_STREQ(out.error(), "disk write failed");
    disk.bad_write.reset();
    EXPECT_FALSE(localca::password_override("alder"));
    EXPECT_TRUE(login("alder", pw("alder")));
    // Neither password works after a torn write: the signature covers the whole record, so a mix
    // of two records verifies as neither.
    EXPECT_FALSE(login("alder", "first"));
    EXPECT_FALSE(login("alder", "second"));
    // The fillers lie wholly in sector 0, which was not rewritten, so the failed change does not
    // touch them.
    for (unsigned i = 0; i < 3; ++i) EXPECT_TRUE(localca::password_override(name("p", i)));
    // A later change repairs it in place.
    ASSERT_TRUE(localca::set_password("alder", bytes("third")).ok());
    EXPECT_TRUE(login("alder", "third"));
    // The count is still 4: the torn record was found by its name and overwritten, though its
    // signature no longer verified. Otherwise each repair would use up another slot.
    EXPECT_EQ(disk_count(disk, localca::CRED_REGION), 4u);
}

}  // namespace
