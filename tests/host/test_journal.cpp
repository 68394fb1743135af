// The charge journal on disk (what survives a cut-off write, a reset and a
// reopen) and the database's side of storing charges: all or none in one
// transaction, never the same charge twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/server/accounts.h"
#include "host/server/journal.h"

namespace {

using kx::Charge;
using kx::Journal;

// The time follows from the number: charge 1 is made at 1700000001, which the reopen test checks.
Charge ch(int64_t seq, const char *user, int64_t delta, const char *text = "ON LINE") {
    Charge c;
    c.seq = seq;
    c.userid = user;
    c.delta = delta;
    c.made = 1700000000 + seq;
    c.text = text;
    return c;
}

// Each test gets a directory of its own, so no journal is left over from another test and the
// first open() finds no file.
class JournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() writes the final name over the X's in place, so dir can be set from tmpl only
        // after the call.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kxjrnXXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = dir + "/kxserver.journal";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Opens the journal as a restarted host would and returns the charges read back. The same
    // Journal may be used again after close(). The check is an EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    std::vector<Charge> reopen(Journal &j) {
        std::vector<Charge> out;
        std::string err;
        EXPECT_TRUE(j.open(path, 4096, out, err)) << err;
        return out;
    }
    // Raw bytes written at the journal's end of use, as a write cut short leaves them.
    void scribble(size_t at, const std::string &bytes) {
        // Opened without O_TRUNC or O_CREAT: the bytes around the damage stay as they are, and a
        // missing journal fails the test.
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    std::string dir, path;
};

TEST_F(JournalTest, ChargesSurviveAReopenInOrderAndAResetForgetsThem) {
    Journal j;
    EXPECT_TRUE(reopen(j).empty());
    std::string err;
    ASSERT_TRUE(j.append({ch(1, "alice", -3), ch(2, "bob", 7, "line\nbreak")}, err)) << err;
    // The lowest value but one of a 64-bit integer, to show that no digit or sign is lost on the
    // way through the text form.
    ASSERT_TRUE(j.append({ch(3, "alice", -9223372036854775807LL)}, err)) << err;
    j.close();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GE(st.st_size, 4096); // allocated ahead
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<Charge> got = reopen(j);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].seq, 1);
    EXPECT_EQ(got[0].userid, "alice");
    EXPECT_EQ(got[0].delta, -3);
    EXPECT_EQ(got[0].made, 1700000001);
    EXPECT_EQ(got[0].text, "ON LINE");
    EXPECT_EQ(got[1].text, "line.break"); // one line a charge
    EXPECT_EQ(got[2].delta, -9223372036854775807LL);

    // After a reset the file still exists but counts as empty. Charge 4 is then written from the
    // start, and nothing of charges 1 to 3 may be read behind it.
    ASSERT_TRUE(j.reset(err)) << err;
    EXPECT_EQ(j.used(), 0u);
    ASSERT_TRUE(j.append({ch(4, "carol", -1)}, err)) << err;
    j.close();
    got = reopen(j);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, 4);
}

TEST_F(JournalTest, AWriteCutShortOrDamagedIsNotTakenForACharge) {
    std::string good = Journal::format(ch(1, "alice", -3));
    std::string second = Journal::format(ch(2, "bob", -4));
    std::string bad = second;
    // Byte 12 lies behind the checksum, in the charge itself, so the line keeps its shape and only
    // the checksum can tell.
    bad[12] ^= 1; // checksum no longer matches
    struct {
        const char *what;
        std::string tail;
    } const cases[] = {
        {"cut off", second.substr(0, second.size() - 5)},
        {"damaged", bad},
        {"garbage", "not a charge line\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        Journal j;
        reopen(j);
        std::string err;
        ASSERT_TRUE(j.append({ch(1, "alice", -3)}, err));
        j.close();
        // The one charge appended takes exactly good.size() bytes from the start of the file, so
        // the tail lands where the next charge would begin.
        scribble(good.size(), c.tail);
        std::vector<Charge> got = reopen(j);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].seq, 1);
        // A shorter charge written where the damage was is read alone.
        ASSERT_TRUE(j.append({ch(3, "al", -5, "")}, err));
        // Charge 3 is shorter than the first two tails, so bytes of them could remain behind it.
        // The reopen must find two charges and no third made from such a remnant.
        j.close();
        got = reopen(j);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].seq, 3);
        EXPECT_EQ(got[1].text, "");
        j.close();
    }
}

// Damage inside the journal costs only the damaged line: every intact line
// before and after it is kept, each damage is told once (the damaged bytes
// are blanked out), and new charges go on after them.
TEST_F(JournalTest, DamageCostsOnlyTheDamagedLine) {
    const std::vector<Charge> three = {ch(1, "alice", -3), ch(2, "bob", -4), ch(3, "carol", -5)};
    const std::string l1 = Journal::format(three[0]), l2 = Journal::format(three[1]);
    struct {
        const char *what;
        size_t at;         // where the damage is
        std::string bytes; // what is written there
        std::vector<int64_t> kept;
        const char *told; // in the one damage text
    } const cases[] = {
        {"flipped byte in the first line", 12, "x", {2, 3}, "line 1 (byte 0) fails its checksum"},
        {"zero byte in the second line", l1.size() + 12, std::string(1, '\0'), {1, 3}, "line 2"},
        {"flipped checksum digit", l1.size() + 2, "g", {1, 3}, "fails its checksum"},
        {"damaged line end", l1.size() - 1, "~", {1, 2, 3}, "both its charges are intact"},
        {"the last line end lost", l1.size() + l2.size() + Journal::format(three[2]).size() - 1,
         " ", {1, 2, 3}, "has lost its line end"},
        {"the last line cut short", l1.size() + l2.size() + 20, std::string(100, '\0'), {1, 2},
         "line 3 (byte 76) is cut short"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        Journal j;
        reopen(j);
        std::string err;
        ASSERT_TRUE(j.append(three, err)) << err;
        j.close();
        scribble(c.at, c.bytes);
        std::vector<int64_t> got;
        for (const Charge &x : reopen(j))
            got.push_back(x.seq);
        EXPECT_EQ(got, c.kept);
        ASSERT_EQ(j.damaged().size(), 1u);
        EXPECT_NE(j.damaged()[0].find(c.told), std::string::npos) << j.damaged()[0];
        // Appending after damage must neither overwrite a kept charge nor be lost behind the
        // damaged bytes: with {2, 3} kept, the next reopen gives 2, 3, 4.
        ASSERT_TRUE(j.append({ch(4, "dave", -6)}, err)) << err;
        j.close();
        got.clear();
        for (const Charge &x : reopen(j))
            got.push_back(x.seq);
        std::vector<int64_t> want = c.kept;
        want.push_back(4);
        EXPECT_EQ(got, want);
        // The second reopen has nothing to tell, as the first blanked the damage out. The message
        // is built only when the check fails, so [0] is not read from an empty list.
        EXPECT_TRUE(j.damaged().empty()) << j.damaged()[0];
        j.close();
    }
}

// A journal removed, or another file put under its name, while it is open
// is noticed, and made again under its name with the charges still held; a
// file put in its place is kept aside, unread.
TEST_F(JournalTest, AJournalGoneOrReplacedIsMadeAgain) {
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "removed");
        // Clears the whole directory, not just the journal, since a round can leave other names
        // beside it that the checks at the end look for.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        Journal j;
        reopen(j);
        std::string err;
        ASSERT_TRUE(j.append({ch(1, "alice", -3), ch(2, "bob", -4)}, err)) << err;
        EXPECT_EQ(j.state(), Journal::State::ours);
        // Only the name goes; j still has the removed file open, so state() has to look at what is
        // under the path now.
        std::filesystem::remove(path);
        if (replaced) {
            // The temporary stream is closed at the end of this statement, so the foreign file is
            // complete before state() looks at it.
            std::ofstream(path) << "someone else's\n";
            EXPECT_EQ(j.state(), Journal::State::replaced);
        } else {
            EXPECT_EQ(j.state(), Journal::State::vanished);
        }
        // Only charge 2 is handed over, as if charge 1 had been stored in the meantime. The new
        // file holds just what is given here, so the reopen finds 2 and 3 but not 1.
        ASSERT_TRUE(j.recreate({ch(2, "bob", -4)}, 4096, err)) << err;
        EXPECT_EQ(j.state(), Journal::State::ours);
        ASSERT_TRUE(j.append({ch(3, "carol", -5)}, err)) << err;
        j.close();
        std::vector<int64_t> got;
        for (const Charge &x : reopen(j))
            got.push_back(x.seq);
        EXPECT_EQ(got, (std::vector<int64_t>{2, 3}));
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The file put in the journal's place is moved to this name; when the journal was merely
        // removed there is nothing to keep. No ".new" file may remain either way.
        EXPECT_EQ(std::filesystem::exists(path + ".replaced"), replaced);
        EXPECT_FALSE(std::filesystem::exists(path + ".new"));
        j.close();
    }
}

TEST_F(JournalTest, ParseRefusesWhatFormatNeverWrites) {
    Charge c;
    for (const char *line : {"", "00000000 ", "zzzzzzzz 1 2 3 alice x", "00000000 1 2 3 alice x"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(Journal::parse(line, strlen(line), c));
    }
    std::string ok = Journal::format(ch(5, "dora", 12, "TRAFFIC: 5 bytes"));
    // parse() takes the line without its line end, hence size() - 1. Blanks separate the fields,
    // yet the text comes back with its own blanks, so it must run to the end of the line.
    ASSERT_TRUE(Journal::parse(ok.data(), ok.size() - 1, c));
    EXPECT_EQ(c.text, "TRAFFIC: 5 bytes");
}

// Adds a database in the same directory, with alice at 100 credits and bob at 50; the balances
// expected below are counted from these.
class ApplyTest : public JournalTest {
  protected:
    void SetUp() override {
        // Must come first, since the database path is built from the directory made here.
        JournalTest::SetUp();
        db = dir + "/kxserver.db";
        ASSERT_TRUE(acc.open(db)) << acc.error();
        ASSERT_EQ(acc.create("alice", "secret1", "", 100, 0), kx::DbResult::ok);
        ASSERT_EQ(acc.create("bob", "secret1", "", 50, 0), kx::DbResult::ok);
    }
    void TearDown() override {
        // The database is closed before its directory is removed.
        acc.close();
        JournalTest::TearDown();
    }
    int64_t credits(const char *user) {
        kx::Account a;
        EXPECT_EQ(acc.find(user, a), kx::DbResult::ok);
        return a.credits;
    }
    std::string db;
    kx::Accounts acc;
};

// Alice goes from 100 to 70, then to -10, as "ALICE" is the same account. A charge for an unknown
// user does not fail the batch: it is reported as not found.
TEST_F(ApplyTest, ChargesAreStoredOnceEachInOrder) {
    std::vector<kx::Applied> out;
    ASSERT_EQ(acc.apply({ch(1, "alice", -30), ch(2, "ALICE", -80), ch(3, "gone", -5)}, out),
              kx::DbResult::ok)
        << acc.error();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].found);
    EXPECT_EQ(out[0].balance, 70);
    EXPECT_EQ(out[1].balance, -10); // debt is kept
    EXPECT_FALSE(out[2].found);
    int64_t last = 0;
    ASSERT_EQ(acc.last_charge(last), kx::DbResult::ok);
    // Charge 3 counts as dealt with although it found no account, so a replay will not try it
    // again.
    EXPECT_EQ(last, 3);

    // A journal replayed after a kill holds charges stored already.
    ASSERT_EQ(acc.apply({ch(2, "alice", -80), ch(4, "bob", 5)}, out), kx::DbResult::ok);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].already);
    EXPECT_FALSE(out[1].already);
    EXPECT_EQ(out[1].balance, 55);
    EXPECT_EQ(credits("alice"), -10);
    EXPECT_EQ(credits("bob"), 55);
}

TEST_F(ApplyTest, UnderAnotherWriterNothingIsStoredUntilItLetsGo) {
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    // Takes SQLite's write lock at once, without changing anything, so acc can still read but
    // cannot begin to write.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // A short wait, so that the refused apply() returns soon.
    acc.busy_timeout(20);
    std::vector<kx::Applied> out;
    EXPECT_EQ(acc.apply({ch(1, "alice", -30), ch(2, "bob", -1)}, out), kx::DbResult::error);
    EXPECT_TRUE(out.empty());
    EXPECT_NE(acc.error().find("locked"), std::string::npos) << acc.error();
    EXPECT_EQ(credits("alice"), 100); // a reader is not held up
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // The same charges go in once the lock is gone, which shows that the failed try did not mark
    // them as stored: 100 - 30 = 70 and 50 - 1 = 49.
    ASSERT_EQ(acc.apply({ch(1, "alice", -30), ch(2, "bob", -1)}, out), kx::DbResult::ok);
    EXPECT_EQ(credits("alice"), 70);
    EXPECT_EQ(credits("bob"), 49);
}

} // namespace
