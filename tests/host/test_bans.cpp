// Networks and durations in text, and the front door's tables in the SQLite
// store: bans in and out with their expiry, held sign-ups, last addresses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/server/bans.h"
#include "host/server/store/sqlite.h"

using kx::Ban;
using kx::BanScope;
using kx::Net;

TEST(Nets, TextInAndOut) {
    struct Case {
        const char *text;
        bool ok;
        uint32_t addr;
        int prefix;
        const char *back;
    } const cases[] = {
        {"192.0.2.7", true, 0xC0000207, 32, "192.0.2.7"},
        {"10.0.0.0/8", true, 0x0A000000, 8, "10.0.0.0/8"},
        {"0.0.0.0/0", true, 0, 0, "0.0.0.0/0"},
        {"255.255.255.255", true, 0xFFFFFFFF, 32, "255.255.255.255"},
        {"1.20.100.9", true, 0x01146409, 32, "1.20.100.9"},
        {"100.10.0.99", true, 0x640A0063, 32, "100.10.0.99"},
        {"192.0.2.7/32", true, 0xC0000207, 32, "192.0.2.7"},
        {"192.0.2.7/24", false, 0, 0, ""}, // host bits set
        {"192.0.2.0/33", false, 0, 0, ""},
        {"192.0.2.0/", false, 0, 0, ""},
        {"192.0.2.0/-1", false, 0, 0, ""},
        {"192.0.2", false, 0, 0, ""},
        {"example.org", false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const Case &c : cases) {
        Net n;
        ASSERT_EQ(kx::parse_net(c.text, n), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(n.addr, c.addr) << c.text;
        EXPECT_EQ(n.prefix, c.prefix) << c.text;
        EXPECT_EQ(kx::net_text(n), c.back);
    }
    Net block;
    // A prefix of 23 leaves nine host bits, so the block runs from 0x0A010200 to 0x0A0103FF. The
    // two addresses tried are the last inside and the first outside.
    ASSERT_TRUE(kx::parse_net("10.1.2.0/23", block));
    EXPECT_TRUE(kx::net_has(block, 0x0A0103FF));
    EXPECT_FALSE(kx::net_has(block, 0x0A010400));
    std::vector<Net> list;
    std::string bad;
    EXPECT_TRUE(kx::parse_nets("  127.0.0.1\t10.0.0.0/8 ", list, bad));
    EXPECT_EQ(list.size(), 2u);
    // One bad word fails the whole list, and bad receives that word as written, here one with host
    // bits set.
    EXPECT_FALSE(kx::parse_nets("127.0.0.1 10.0.0.1/8", list, bad));
    EXPECT_EQ(bad, "10.0.0.1/8");
}

TEST(Durations, Units) {
    struct Case {
        const char *text;
        // 0 stands for no end and -1 for refused text, which is why "0" is refused rather than
        // read as forever. A bare number counts seconds, and 3660d is 3660 * 86400 = 316224000.
        int64_t secs;
    } const cases[] = {
        {"30", 30},     {"30s", 30},    {"15m", 900}, {"2h", 7200},       {"7d", 604800},
        {"1w", 604800}, {"forever", 0}, {"0", -1},    {"", -1},           {"m", -1},
        {"5y", -1},     {"-5m", -1},    {"1.5h", -1}, {"999999999w", -1}, {"3660d", 316224000},
        {"3661d", -1}, // at most ten years
    };
    for (const Case &c : cases)
        EXPECT_EQ(kx::parse_duration(c.text), c.secs) << c.text;
}

class FrontTables : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so dir holds the real path afterwards.
        dir = (std::filesystem::temp_directory_path() / "kxbansXXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        ASSERT_TRUE(db.open(dir + "/kxserver.db")) << db.error();
    }
    void TearDown() override {
        // The store is closed before the directory holding its database file is removed.
        db.close();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    kx::SqliteStore db;
};

TEST_F(FrontTables, BansLastUntilTheirTimeAndOneEntryPerNetworkAndScope) {
    Ban a, b, c;
    ASSERT_TRUE(kx::parse_net("10.0.0.0/8", a.net));
    // An until of 0 means no end: this ban still loads at 999 and at 1000.
    a.until = 0;
    a.made = 100;
    a.by = "root";
    a.cause = "spam";
    b = a;
    b.scope = BanScope::signup; // the same network, the other scope
    ASSERT_TRUE(kx::parse_net("192.0.2.7", c.net));
    c.automatic = true;
    c.until = 1000;
    c.made = 200;
    for (const Ban *x : {&a, &b, &c})
        ASSERT_TRUE(db.ban_put(*x)) << db.error();
    a.cause = "spam, again";
    ASSERT_TRUE(db.ban_put(a)); // replaces
    std::vector<Ban> got;
    // The end time is exclusive: c, with until 1000, is loaded at 999 but not at 1000.
    ASSERT_TRUE(db.ban_load(999, got));
    ASSERT_EQ(got.size(), 3u);
    for (const Ban &x : got) {
        if (x.net == a.net) {
            EXPECT_EQ(x.cause, x.scope == BanScope::calls ? "spam, again" : "spam");
        }
        EXPECT_EQ(x.automatic, x.net == c.net);
    }
    ASSERT_TRUE(db.ban_load(1000, got)); // c's time is over
    EXPECT_EQ(got.size(), 2u);
    ASSERT_TRUE(db.ban_purge(1000));
    // At time 0 c would count as running again, so a size of 2 shows that the purge deleted its
    // row and spared the bans without end.
    ASSERT_TRUE(db.ban_load(0, got));
    EXPECT_EQ(got.size(), 2u);
    bool found = false;
    ASSERT_TRUE(db.ban_remove(a.net, BanScope::calls, found));
    EXPECT_TRUE(found);
    // Removing an absent entry still succeeds; only found tells that nothing was there.
    ASSERT_TRUE(db.ban_remove(a.net, BanScope::calls, found));
    EXPECT_FALSE(found);
    ASSERT_TRUE(db.ban_load(0, got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].scope, BanScope::signup);
}

TEST_F(FrontTables, HeldSignUpsAndTheLastAddresses) {
    ASSERT_TRUE(db.pend("Erin", 5));
    std::vector<std::string> ids;
    ASSERT_TRUE(db.pending(ids));
    EXPECT_EQ(ids, std::vector<std::string>{"Erin"});
    bool found = false;
    ASSERT_TRUE(db.unpend("erin", found)); // without regard to case
    EXPECT_TRUE(found);
    ASSERT_TRUE(db.pending(ids));
    EXPECT_TRUE(ids.empty());

    const char *addrs[] = {"192.0.2.1", "192.0.2.2", "192.0.2.1", "192.0.2.3", "192.0.2.4"};
    int64_t t = 10;
    for (const char *a : addrs)
        ASSERT_TRUE(db.seen("mallory", a, t++));
    // The newest entry of all belongs to another user and must not show up in the list below.
    ASSERT_TRUE(db.seen("trent", "198.51.100.1", t++));
    std::vector<std::string> last;
    ASSERT_TRUE(db.lastaddrs("MALLORY", last));
    EXPECT_EQ(last, (std::vector<std::string>{"192.0.2.4", "192.0.2.3", "192.0.2.1"}));
}
