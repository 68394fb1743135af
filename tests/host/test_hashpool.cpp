// The password hashing pool: hashes made and checked on its workers agree
// with the database's own, results come back on the loop's thread with the
// passwords wiped, the queue is bounded, and a stop joins the workers with
// jobs still waiting.
#include <gtest/gtest.h>

#include <event2/event.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/loop.h"
#include "host/server/accounts.h"
#include "host/server/hashpool.h"

namespace {

using kx::HashJob;

std::vector<std::unique_ptr<HashJob>> results;
std::thread::id loopthread;
int offloop; // results delivered on another thread than the loop's

void collect(std::unique_ptr<HashJob> job) {
    if (std::this_thread::get_id() != loopthread) offloop++;
    results.push_back(std::move(job));
}

std::unique_ptr<HashJob> job(HashJob::Op op, const std::string &pw, int chan,
                             const std::string &stored = {}) {
    auto j = std::make_unique<HashJob>();
    j->op = op;
    j->chan = chan;
    j->stored = stored;
    EXPECT_TRUE(j->setpassword(pw));
    return j;
}

bool wiped(const HashJob &j) {
    for (size_t i = 0; i < HashJob::pwcap; i++)
        if (j.password()[i] != 0) return false;
    return true;
}

class Pool : public ::testing::Test {
  protected:
    void SetUp() override {
        results.clear();
        offloop = 0;
        loopthread = std::this_thread::get_id();
        base = event_base_new();
        ASSERT_NE(base, nullptr);
    }
    void TearDown() override {
        pool.stop();
        results.clear();
        event_base_free(base);
    }
    // Runs the loop until cond holds; false after a bound of ten seconds (a
    // hash takes about 45 ms, more under the sanitizers).
    bool until(const std::function<bool()> &cond) {
        return kxtest::rununtil(base, cond, std::chrono::seconds(10));
    }

    event_base *base = nullptr;
    kx::HashPool pool;
};

TEST_F(Pool, WorkerHashesAgreeWithTheDatabase) {
    ASSERT_TRUE(pool.start(2, 16, collect));
    ASSERT_TRUE(pool.attach(base));
    ASSERT_TRUE(pool.submit(job(HashJob::make, "sesame77", 0)));
    ASSERT_TRUE(until([] { return results.size() == 1; }));
    ASSERT_TRUE(results[0]->ok);
    const std::string made = results[0]->hash;
    EXPECT_EQ(made.rfind("$y$", 0), 0u) << made;
    EXPECT_TRUE(wiped(*results[0]));

    std::string dir = (std::filesystem::temp_directory_path() / "kxpoolXXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    kx::Accounts db;
    ASSERT_TRUE(db.open(dir + "/kxserver.db")) << db.error();
    // The worker's hash, stored, checks on the loop; the loop's on a worker.
    ASSERT_EQ(db.create_hashed("Bob", made, "", 1, 0), kx::DbResult::ok);
    kx::Account a;
    EXPECT_EQ(db.verify("bob", "sesame77", a), kx::DbResult::ok);
    EXPECT_EQ(db.verify("bob", "sesame78", a), kx::DbResult::denied);
    ASSERT_EQ(db.create("Alice", "secret1", "", 1, 0), kx::DbResult::ok);
    std::string alice, dummy;
    ASSERT_EQ(db.stored_hash("ALICE", alice), kx::DbResult::ok);
    ASSERT_EQ(db.stored_hash("Nobody", dummy), kx::DbResult::notfound);
    EXPECT_EQ(dummy.rfind("$y$", 0), 0u) << dummy; // as costly to check as a real one
    db.close();
    std::filesystem::remove_all(dir);

    struct {
        std::string stored, password;
        bool match;
    } const cases[] = {
        {made, "sesame77", true}, {made, "sesame78", false},     {made, "", false},
        {alice, "secret1", true}, {alice, "Secret1", false},     {dummy, "secret1", false},
        {"", "secret1", false},   {"$y$j9T$", "secret1", false}, {"not a hash", "x", false},
    };
    results.clear();
    for (size_t i = 0; i < std::size(cases); i++)
        ASSERT_TRUE(pool.submit(
            job(HashJob::check, cases[i].password, static_cast<int>(i), cases[i].stored)));
    ASSERT_TRUE(until([&] { return results.size() == std::size(cases); }));
    for (const auto &r : results) {
        SCOPED_TRACE(cases[r->chan].stored + " / " + cases[r->chan].password);
        EXPECT_EQ(r->ok, cases[r->chan].match);
        EXPECT_TRUE(wiped(*r));
    }
    EXPECT_EQ(offloop, 0);
    EXPECT_EQ(pool.inflight(), 0u);
}

TEST_F(Pool, QueueIsBounded) {
    ASSERT_TRUE(pool.start(1, 2, collect));
    EXPECT_FALSE(pool.submit(job(HashJob::make, "sesame77", 9))); // no loop to answer to yet
    ASSERT_TRUE(pool.attach(base));
    pool.hold(true);
    ASSERT_TRUE(pool.submit(job(HashJob::make, "sesame77", 0)));
    ASSERT_TRUE(pool.submit(job(HashJob::make, "sesame77", 1)));
    EXPECT_FALSE(pool.submit(job(HashJob::make, "sesame77", 2)));
    EXPECT_EQ(pool.inflight(), 2u);
    event_base_loop(base, EVLOOP_NONBLOCK);
    EXPECT_TRUE(results.empty());
    pool.hold(false);
    ASSERT_TRUE(until([] { return results.size() == 2; }));
    EXPECT_EQ(results[0]->chan, 0); // one worker: in the order submitted
    EXPECT_EQ(results[1]->chan, 1);
    EXPECT_EQ(pool.inflight(), 0u);
    // Room again once the results are delivered.
    EXPECT_TRUE(pool.submit(job(HashJob::make, "sesame77", 3)));
    ASSERT_TRUE(until([] { return results.size() == 3; }));
}

TEST_F(Pool, StopJoinsWithJobsWaitingAndDropsThem) {
    ASSERT_TRUE(pool.start(2, 8, collect));
    ASSERT_TRUE(pool.attach(base));
    pool.hold(true);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(pool.submit(job(HashJob::check, "secret1", i, "$y$j9T$x$y")));
    pool.stop();
    EXPECT_EQ(pool.inflight(), 0u);
    EXPECT_FALSE(pool.attached());
    EXPECT_FALSE(pool.submit(job(HashJob::make, "sesame77", 4)));
    event_base_loop(base, EVLOOP_NONBLOCK);
    EXPECT_TRUE(results.empty());
    // It starts again on the same loop, not held.
    ASSERT_TRUE(pool.start(1, 8, collect));
    ASSERT_TRUE(pool.attach(base));
    ASSERT_TRUE(pool.submit(job(HashJob::make, "sesame77", 5)));
    ASSERT_TRUE(until([] { return results.size() == 1; }));
    EXPECT_EQ(results[0]->chan, 5);
    EXPECT_TRUE(results[0]->ok);
}

TEST(HashJob, PasswordMustFitAndHoldNoNul) {
    HashJob j;
    EXPECT_TRUE(j.setpassword(std::string(HashJob::pwcap - 1, 'a')));
    EXPECT_FALSE(j.setpassword(std::string(HashJob::pwcap, 'a')));
    EXPECT_TRUE(wiped(j)); // a refused password leaves nothing behind
    EXPECT_FALSE(j.setpassword(std::string("ab\0cd", 5)));
    EXPECT_TRUE(j.setpassword("secret1"));
    EXPECT_STREQ(j.password(), "secret1");
    j.wipe();
    EXPECT_TRUE(wiped(j));
}

} // namespace
