// The accounts thread: charges are stored off the caller's thread and told
// back as notes; under another process's write lock they are deferred, kept
// in the journal and stored once the lock is gone, across a stop and a start.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "host/server/dbthread.h"

namespace {

using kx::Charge;
using kx::ChargeNote;
using Clock = std::chrono::steady_clock;

std::vector<ChargeNote> notes;
void take(ChargeNote n) {
    notes.push_back(std::move(n));
}

class DbThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        notes.clear();
        std::string tmpl = (std::filesystem::temp_directory_path() / "kxdbtXXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        db = dir + "/kxserver.db";
        journal = dir + "/kxserver.journal";
        kx::Accounts a;
        ASSERT_TRUE(a.open(db)) << a.error();
        ASSERT_EQ(a.create("alice", "secret1", "", 100, 0), kx::DbResult::ok);
        start();
    }
    void TearDown() override {
        t.stop();
        unlock();
        std::filesystem::remove_all(dir);
    }
    void start() {
        std::string err;
        ASSERT_TRUE(t.start(db, journal, 64, take, err)) << err;
    }
    bool charge(int64_t delta, const std::string &text = "test") {
        Charge c;
        c.seq = t.nextseq();
        c.userid = "alice";
        c.delta = delta;
        c.text = text;
        return t.charge(c);
    }
    // Takes notes until cond holds; false after ten seconds.
    bool until(const std::function<bool()> &cond) {
        auto end = Clock::now() + std::chrono::seconds(10);
        while (!cond()) {
            if (Clock::now() > end) return false;
            t.poll(std::min(end, Clock::now() + std::chrono::milliseconds(100)));
        }
        return true;
    }
    size_t count(ChargeNote::Kind k) {
        size_t n = 0;
        for (const ChargeNote &x : notes)
            n += x.kind == k;
        return n;
    }
    void lock() {
        ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void unlock() {
        if (!other) return;
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        other = nullptr;
    }
    int64_t credits() {
        kx::Accounts a;
        kx::Account acc;
        EXPECT_TRUE(a.open(db));
        EXPECT_EQ(a.find("alice", acc), kx::DbResult::ok);
        return acc.credits;
    }

    std::string dir, db, journal;
    kx::DbThread t;
    sqlite3 *other = nullptr;
};

TEST_F(DbThreadTest, ChargesAreStoredAndToldWithTheirBalances) {
    ASSERT_TRUE(charge(-10));
    ASSERT_TRUE(charge(-15));
    ASSERT_TRUE(until([] { return notes.size() >= 2; }));
    ASSERT_EQ(count(ChargeNote::stored), 2u);
    EXPECT_EQ(notes[0].balance, 90);
    EXPECT_EQ(notes[1].balance, 75);
    EXPECT_EQ(t.unstored(), 0u);
    EXPECT_EQ(credits(), 75);
    // Once both are audited, the journal holds nothing for the next start.
    t.audited(notes[0].charge.seq);
    t.audited(notes[1].charge.seq);
    t.stop();
    notes.clear();
    start();
    EXPECT_TRUE(t.replayed().empty());
    t.poll(Clock::now());
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(t.nextseq(), 3);
}

// Charges audited as they go while one stays open: the journal never empties
// at the end of a pass, yet it stays small, and the next start has only the
// open charge to look at.
TEST_F(DbThreadTest, AJournalNeverDoneStaysSmall) {
    ASSERT_TRUE(charge(-1));
    ASSERT_TRUE(until([this] { return count(ChargeNote::stored) == 1; }));
    const int64_t open = notes[0].charge.seq; // never audited
    size_t most = 0;
    for (int batch = 0; batch < 16; batch++) {
        size_t before = count(ChargeNote::stored);
        for (int i = 0; i < 40; i++)
            ASSERT_TRUE(charge(-1, std::string(300, 'w')));
        ASSERT_TRUE(until([&] { return count(ChargeNote::stored) == before + 40; }));
        for (const ChargeNote &n : notes)
            if (n.kind == ChargeNote::stored && n.charge.seq != open) t.audited(n.charge.seq);
        std::ifstream f(journal, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        most = std::max<size_t>(most, static_cast<size_t>(std::count(all.begin(), all.end(), '\n')));
    }
    // Lines of about 330 bytes: a journal never written again would hold all 641.
    EXPECT_LT(most, kx::DbThread::compactat / 300 + 2 * 40 + 1);
    t.stop();
    notes.clear();
    start();
    EXPECT_TRUE(t.replayed().empty());
    ASSERT_TRUE(until([] { return !notes.empty(); }));
    t.poll(Clock::now() + std::chrono::milliseconds(100));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, ChargeNote::recovered);
    EXPECT_EQ(notes[0].charge.seq, open);
}

TEST_F(DbThreadTest, ALockDefersChargesWithoutHoldingUpTheCaller) {
    lock();
    auto before = Clock::now();
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(charge(-1));
    // Queuing never waits for the database.
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(kx::DbThread::busy_ms));
    ASSERT_TRUE(until([this] { return count(ChargeNote::deferred) == 5; }));
    EXPECT_EQ(count(ChargeNote::stored), 0u);
    EXPECT_EQ(t.unstored(), 5u);
    EXPECT_NE(notes[0].why.find("locked"), std::string::npos) << notes[0].why;
    EXPECT_TRUE(notes[0].journaled);
    unlock();
    ASSERT_TRUE(until([this] { return count(ChargeNote::stored) == 5; }));
    EXPECT_EQ(notes.back().balance, 95);
    EXPECT_EQ(t.unstored(), 0u);
    EXPECT_EQ(credits(), 95);
}

TEST_F(DbThreadTest, UnderALockReadsAreAnsweredAndACreateWaitsForIt) {
    ASSERT_TRUE(charge(-10));
    ASSERT_TRUE(until([this] { return count(ChargeNote::stored) == 1; }));
    lock();
    ASSERT_TRUE(charge(-5));
    kx::DbAsk look, bal, make;
    look.op = kx::DbAsk::lookup;
    look.userid = "ALICE";
    look.token = 1;
    bal.op = kx::DbAsk::balance;
    bal.userid = "alice";
    bal.token = 2;
    make.op = kx::DbAsk::create;
    make.userid = "bob";
    make.hash = "$y$j9T$salt$hash";
    make.credits = 7;
    make.token = 3;
    ASSERT_TRUE(t.ask(look) && t.ask(bal) && t.ask(make));
    auto answer = [](int64_t token) -> const ChargeNote * {
        for (const ChargeNote &n : notes)
            if (n.kind == ChargeNote::answer && n.charge.seq == token) return &n;
        return nullptr;
    };
    ASSERT_TRUE(until([&] { return answer(1) && count(ChargeNote::deferred) == 1; }));
    EXPECT_EQ(answer(1)->res, kx::DbResult::ok);
    EXPECT_EQ(answer(1)->account.credits, 90); // what is stored
    EXPECT_EQ(answer(1)->hash.rfind("$y$", 0), 0u);
    // The balance waits for the charge, the create for the lock.
    EXPECT_EQ(answer(2), nullptr);
    EXPECT_EQ(answer(3), nullptr);
    unlock();
    ASSERT_TRUE(until([&] { return answer(2) && answer(3); }));
    EXPECT_EQ(answer(2)->balance, 85);
    EXPECT_EQ(answer(3)->res, kx::DbResult::ok);
    EXPECT_EQ(answer(3)->account.credits, 7);
    // The answer to the balance comes after the charge it waited for.
    size_t stored = 0, told = 0;
    for (size_t i = 0; i < notes.size(); i++) {
        if (notes[i].kind == ChargeNote::stored) stored = i;
        if (answer(2) == &notes[i]) told = i;
    }
    EXPECT_LT(stored, told);
}

TEST_F(DbThreadTest, AStopUnderALockLeavesTheChargesForTheNextStart) {
    lock();
    ASSERT_TRUE(charge(-7));
    ASSERT_TRUE(charge(-8));
    ASSERT_TRUE(until([this] { return count(ChargeNote::deferred) == 2; }));
    // The lock outlives the stop: a stop that waited for the database would
    // never return.  The bound is far above one busy wait and the journal's
    // last write, so that a loaded machine's slow disk does not trip it.
    auto before = Clock::now();
    t.stop();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
    unlock();
    EXPECT_EQ(credits(), 100);

    notes.clear();
    start();
    ASSERT_EQ(t.replayed().size(), 2u);
    EXPECT_EQ(t.unstored(), 2u);
    EXPECT_EQ(t.nextseq(), 3);
    ASSERT_TRUE(charge(-1));
    ASSERT_TRUE(until([this] { return count(ChargeNote::stored) == 3; }));
    EXPECT_EQ(credits(), 84);
}

TEST_F(DbThreadTest, AChargeStoredButNotAuditedIsToldAgainAtTheNextStart) {
    ASSERT_TRUE(charge(-5));
    ASSERT_TRUE(until([this] { return count(ChargeNote::stored) == 1; }));
    int64_t seq = notes[0].charge.seq;
    t.stop(); // as if killed before its audit line was written
    notes.clear();
    start();
    EXPECT_TRUE(t.replayed().empty());
    ASSERT_TRUE(until([] { return !notes.empty(); }));
    EXPECT_EQ(notes[0].kind, ChargeNote::recovered);
    EXPECT_EQ(notes[0].charge.seq, seq);
    EXPECT_EQ(credits(), 95); // not stored twice
}

} // namespace
