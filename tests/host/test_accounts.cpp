// Accounts in SQLite: creation, uniqueness without regard to case, password
// checks against yescrypt hashes, credits that persist, the upgrade of an older
// file, the sysop's administration and backup; the credit arithmetic.
#include <gtest/gtest.h>

#include <crypt.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include "host/server/accounts.h"

namespace {

using kx::Account;
using kx::Accounts;
using kx::DbResult;

// Exercises the account store on a real SQLite file in a fresh temporary directory per test. The
// fixture opens the database before the test body and removes the directory afterwards; tests that
// need another file state close db, change or replace the file, and open it again. raw looks at
// the file through a separate connection, so it sees what was committed and not what the object
// under test remembers. The plain tests at the end and in between check key lists and credit
// arithmetic, which need no file.
constexpr int64_t i64max = std::numeric_limits<int64_t>::max();
constexpr int64_t i64min = std::numeric_limits<int64_t>::min();

class AccountsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kxacctXXXXXX").string();
        // mkdtemp writes the final name over the six X characters, so it needs the string's own
        // writable buffer.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = (std::filesystem::path(dir) / "kxserver.db").string();
        ASSERT_TRUE(db.open(path)) << db.error();
    }
    void TearDown() override {
        // Closed before the directory goes, so that no open connection is left working on deleted
        // files.
        db.close();
        std::filesystem::remove_all(dir);
    }
    // Runs one query on the file directly; its first column of the first row.
    std::string raw(const char *sql) {
        sqlite3 *h = nullptr;
        std::string out;
        EXPECT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(h, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
            out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(h);
        return out;
    }

    std::string dir, path;
    Accounts db;
};

TEST_F(AccountsTest, CreateThenVerify) {
    ASSERT_EQ(db.create("Alice", "secret1", "NORMAL TELNET", 100, 1700000000), DbResult::ok);
    Account a;
    // The lookup ignores case, but the account comes back with the name as it was created.
    ASSERT_EQ(db.verify("aLiCe", "secret1", a), DbResult::ok);
    EXPECT_EQ(a.userid, "Alice");
    EXPECT_EQ(a.keys, "NORMAL TELNET");
    EXPECT_EQ(a.credits, 100);
    EXPECT_EQ(a.created, 1700000000);
    EXPECT_EQ(a.laston, 0);

    Account b;
    EXPECT_EQ(db.verify("Alice", "secret2", b), DbResult::denied);
    // Unlike the user id, the password is compared with regard to case.
    EXPECT_EQ(db.verify("Alice", "Secret1", b), DbResult::denied);
    EXPECT_EQ(db.verify("Alice", "", b), DbResult::denied);
    EXPECT_EQ(db.verify("Bob", "secret1", b), DbResult::notfound);
    // The quotes are part of the name looked up. If the name were pasted into the SQL text, the
    // condition would match Alice and the result would not be notfound.
    EXPECT_EQ(db.verify("x' OR '1'='1", "secret1", b), DbResult::notfound);
    // None of the failed checks above may fill in the account they were given.
    EXPECT_EQ(b.userid, "");
}

TEST_F(AccountsTest, UserIdIsUniqueInAnyCase) {
    ASSERT_EQ(db.create("Alice", "secret1", "", 1, 0), DbResult::ok);
    EXPECT_EQ(db.create("Alice", "other12", "", 1, 0), DbResult::exists);
    EXPECT_EQ(db.create("ALICE", "other12", "", 1, 0), DbResult::exists);
    EXPECT_EQ(db.create("alice", "other12", "", 1, 0), DbResult::exists);
    Account a;
    EXPECT_EQ(db.verify("alice", "secret1", a), DbResult::ok); // the first stays
    EXPECT_EQ(raw("SELECT count(*) FROM accounts"), "1");
}

TEST_F(AccountsTest, InvalidUserIdsAreNotStored) {
    // The limits from both sides: "ab" is one character too short and the 21 letters one too long,
    // while the 3 and 20 characters further down are accepted. A space, punctuation and non-ASCII
    // letters are refused as well.
    for (const char *id : {"", "ab", "a b", "abc!", "abcdefghijklmnopqrstu", "caf\xc3\xa9"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(kx::valid_userid(id));
        EXPECT_EQ(db.create(id, "secret1", "", 1, 0), DbResult::error);
    }
    for (const char *id : {"abc", "ABC123", "abcdefghijklmnopqrst"})
        EXPECT_TRUE(kx::valid_userid(id));
    EXPECT_EQ(raw("SELECT count(*) FROM accounts"), "0");
}

TEST_F(AccountsTest, OnlyASaltedYescryptHashIsStored) {
    ASSERT_EQ(db.create("Alice", "secret1", "", 1, 0), DbResult::ok);
    // The same password as Alice's, so that only the salt can make the two hashes differ.
    ASSERT_EQ(db.create("Bob", "secret1", "", 1, 0), DbResult::ok);
    std::string ha = raw("SELECT hash FROM accounts WHERE userid = 'Alice'");
    std::string hb = raw("SELECT hash FROM accounts WHERE userid = 'Bob'");
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the hash begins with the yescrypt prefix.
    EXPECT_EQ(ha.rfind("$y$", 0), 0u) << ha;
    EXPECT_EQ(ha.find("secret1"), std::string::npos);
    EXPECT_NE(ha, hb); // each hash has its own salt
    // Nowhere in the file is the password in the clear.
    db.close();
    std::string all;
    // Goes through the whole directory, not just the database, so that a journal or log file left
    // beside it is searched too.
    for (const auto &f : std::filesystem::directory_iterator(dir)) {
        FILE *fp = fopen(f.path().c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
            all.append(buf, n);
        fclose(fp);
    }
    EXPECT_EQ(all.find("secret1"), std::string::npos);
}

TEST_F(AccountsTest, CreditsAndLastOnPersistAcrossReopen) {
    ASSERT_EQ(db.create("Alice", "secret1", "", 100, 0), DbResult::ok);
    int64_t now = 0;
    ASSERT_EQ(db.add_credits("alice", -30, now), DbResult::ok);
    EXPECT_EQ(now, 70);
    // The balance may go below zero: 100 - 30 leaves 70, and 70 - 75 leaves -5. The third argument
    // receives the balance after the change.
    ASSERT_EQ(db.add_credits("Alice", -75, now), DbResult::ok);
    EXPECT_EQ(now, -5);
    ASSERT_EQ(db.touch("Alice", 1234), DbResult::ok);
    db.close();

    // A second object starts without any state of the first, so what it finds must have come from
    // the file.
    Accounts again;
    ASSERT_TRUE(again.open(path)) << again.error();
    Account a;
    ASSERT_EQ(again.find("ALICE", a), DbResult::ok);
    EXPECT_EQ(a.credits, -5);
    EXPECT_EQ(a.laston, 1234);
    ASSERT_EQ(again.verify("Alice", "secret1", a), DbResult::ok);
}

TEST_F(AccountsTest, CreditsHoldAtTheLimits) {
    ASSERT_EQ(db.create("Rich", "secret1", "", i64max - 1, 0), DbResult::ok);
    ASSERT_EQ(db.create("Poor", "secret1", "", i64min + 1, 0), DbResult::ok);
    int64_t now = 0;
    // The sum would pass the 64-bit limit, so the balance stops there instead of wrapping to the
    // other sign; adding 10 to one below the maximum gives the maximum.
    ASSERT_EQ(db.add_credits("Rich", 10, now), DbResult::ok);
    EXPECT_EQ(now, i64max);
    ASSERT_EQ(db.add_credits("Poor", i64min, now), DbResult::ok);
    EXPECT_EQ(now, i64min);
    EXPECT_EQ(db.add_credits("Nobody", 1, now), DbResult::notfound);
    EXPECT_EQ(db.touch("Nobody", 1), DbResult::notfound);
}

TEST_F(AccountsTest, NewerSchemaIsRefused) {
    // The connection is closed first so that the version is changed in a file nobody else holds
    // open.
    db.close();
    {
        sqlite3 *h = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
        ASSERT_EQ(
            sqlite3_exec(h, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(h);
    }
    Accounts again;
    EXPECT_FALSE(again.open(path));
    EXPECT_NE(again.error().find("newer"), std::string::npos) << again.error();
    // A refused file leaves the object closed, and calls on it report error, not notfound, which
    // would suggest that the accounts had been searched.
    EXPECT_FALSE(again.is_open());
    Account a;
    EXPECT_EQ(again.find("Alice", a), DbResult::error);
}

// A file that is not an accounts database of ours is refused before a byte
// of it is written, with the reason; a foreign file is told from a failure.
TEST_F(AccountsTest, ForeignFilesAreRefusedUntouched) {
    db.close();
    // A valid version table at version 1. Cases built on it pass the version check and are refused
    // only for the tables that follow.
    const char *ours_v1 =
        "CREATE TABLE schema_version(version INTEGER NOT NULL);"
        "INSERT INTO schema_version VALUES(1);";
    struct Case {
        const char *what;
        const char *bytes; // the file as it is, when not made by sql
        std::string sql;   // run on a new SQLite file
        const char *why;
    } const cases[] = {
        {"empty file", "", "", "an empty file"},
        {"text", "hello, this is no database at all, but long enough to have a header\n", "",
         "not an SQLite database"},
        {"no tables", nullptr, "PRAGMA user_version = 3", "without tables"},
        {"other tables", nullptr, "CREATE TABLE recipes(name TEXT); CREATE TABLE tins(n)",
         "something else (tables: recipes, tins)"},
        {"accounts only", nullptr, "CREATE TABLE accounts(userid TEXT)",
         "something else (tables: accounts)"},
        {"no version", nullptr,
         "CREATE TABLE schema_version(version INTEGER); CREATE TABLE accounts(userid TEXT)",
         "holds no version"},
        {"wrong accounts", nullptr,
         std::string(ours_v1) + "CREATE TABLE accounts(userid TEXT, hash TEXT, credits INTEGER)",
         "no column keys"},
        {"version 2 without locked", nullptr,
         "CREATE TABLE schema_version(version INTEGER NOT NULL);"
         "INSERT INTO schema_version VALUES(2); CREATE TABLE accounts(userid TEXT, hash TEXT,"
         "keys TEXT, credits INTEGER, created INTEGER, laston INTEGER)",
         "no column locked"},
        {"wrong ledger", nullptr,
         std::string(ours_v1) +
             "CREATE TABLE accounts(userid TEXT, hash TEXT, keys TEXT, credits INTEGER,"
             "created INTEGER, laston INTEGER); CREATE TABLE ledger(x)",
         "ledger table is not kxserver's"},
        {"newer", nullptr,
         "CREATE TABLE schema_version(version INTEGER NOT NULL);"
         "INSERT INTO schema_version VALUES(99); CREATE TABLE accounts(userid TEXT)",
         "newer kxserver (schema version 99)"},
    };
    // Reads the whole file in binary mode, so the comparison before and after covers all its
    // bytes.
    auto slurp = [](const std::string &p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from an empty directory, so that a log file of an earlier case cannot
        // disturb the check for "-wal".
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        // Tests the pointer, not the length: the empty file case has an empty string and must
        // still take this branch. The cases made with sql have a null pointer.
        if (c.bytes) {
            std::ofstream(path, std::ios::binary) << c.bytes;
        } else {
            sqlite3 *h = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
            // SQLite writes nothing until a statement changes the file. That is why the case
            // without tables sets user_version: it yields a real database file instead of an empty
            // one.
            ASSERT_EQ(sqlite3_exec(h, c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
                << sqlite3_errmsg(h);
            sqlite3_close(h);
        }
        std::string before = slurp(path);
        Accounts other;
        EXPECT_FALSE(other.open(path));
        EXPECT_TRUE(other.foreign());
        // The message has to name the file as well as the reason.
        EXPECT_NE(other.error().find(path + ": "), std::string::npos) << other.error();
        EXPECT_NE(other.error().find(c.why), std::string::npos) << other.error();
        EXPECT_EQ(slurp(path), before);
        // Switching a foreign file to write-ahead logging would already be a change to it, so no
        // such log may appear.
        EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    }
    // Nor is a directory of that name.
    std::filesystem::remove_all(dir);
    // Creates a directory under the database's own name.
    std::filesystem::create_directories(path);
    Accounts other;
    EXPECT_FALSE(other.open(path));
    EXPECT_TRUE(other.foreign());
    EXPECT_NE(other.error().find("not a regular file"), std::string::npos) << other.error();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    // A new database is made whole: no file of another name is left, and
    // the next open finds it its own.
    ASSERT_TRUE(db.open(path)) << db.error();
    db.close();
    // No file with the ".new" suffix may remain once the database is in place.
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    ASSERT_TRUE(db.open(path)) << db.error();
    EXPECT_FALSE(db.foreign());
}

// A file of the first schema, as the first kxserver wrote it.
TEST_F(AccountsTest, FirstSchemaIsUpgradedInPlace) {
    db.close();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    {
        sqlite3 *h = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
        std::string hash;
        auto cd = std::make_unique<crypt_data>();
        // Made with the real hash function, so that the password check after the upgrade exercises
        // a hash that can match.
        ASSERT_TRUE(kx::make_hash("secret1", hash, *cd));
        // The first layout has no locked column. The values go in by position: 55 credits, created
        // 7, last on 8.
        std::string sql =
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE schema_version(version INTEGER NOT NULL);"
            "INSERT INTO schema_version(version) VALUES(1);"
            "CREATE TABLE accounts(userid TEXT NOT NULL UNIQUE COLLATE NOCASE,"
            "hash TEXT NOT NULL, keys TEXT NOT NULL DEFAULT '', credits INTEGER NOT NULL,"
            "created INTEGER NOT NULL, laston INTEGER NOT NULL DEFAULT 0);"
            "INSERT INTO accounts VALUES('Alice', '" +
            hash + "', 'NORMAL', 55, 7, 8);";
        ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(h);
        sqlite3_close(h);
    }
    ASSERT_TRUE(db.open(path)) << db.error();
    EXPECT_EQ(raw("SELECT max(version) FROM schema_version"), "2");
    Account a;
    ASSERT_EQ(db.verify("alice", "secret1", a), DbResult::ok);
    EXPECT_EQ(a.credits, 55);
    EXPECT_EQ(a.keys, "NORMAL");
    // Accounts from before the column existed must come out of the upgrade unlocked.
    EXPECT_FALSE(a.locked);
    ASSERT_EQ(db.set_locked("Alice", true), DbResult::ok);
    db.close();
    // Opened again, nothing more to upgrade, and the change is kept.
    ASSERT_TRUE(db.open(path)) << db.error();
    ASSERT_EQ(db.find("Alice", a), DbResult::ok);
    EXPECT_TRUE(a.locked);
    // Still a single row, so the version was replaced and not added; the maximum read earlier
    // could not have shown a leftover row.
    EXPECT_EQ(raw("SELECT count(*) FROM schema_version"), "1");
}

TEST_F(AccountsTest, AdministrationChangesOneAccount) {
    // Created before Alice, so the order checked below cannot be the order of creation.
    ASSERT_EQ(db.create("bob", "secret1", "NORMAL", 10, 0), DbResult::ok);
    ASSERT_EQ(db.create("Alice", "secret1", "", 20, 0), DbResult::ok);
    std::vector<Account> all;
    ASSERT_EQ(db.list(all), DbResult::ok);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].userid, "Alice"); // without regard to case
    EXPECT_EQ(all[1].userid, "bob");

    std::string hash;
    auto cd = std::make_unique<crypt_data>();
    ASSERT_TRUE(kx::make_hash("another2", hash, *cd));
    // Replaces the password by its hash: the old one is denied from then on and the new one
    // accepted. Text that is not a hash is refused with error.
    ASSERT_EQ(db.set_hash("BOB", hash), DbResult::ok);
    Account a;
    EXPECT_EQ(db.verify("bob", "secret1", a), DbResult::denied);
    EXPECT_EQ(db.verify("bob", "another2", a), DbResult::ok);
    EXPECT_EQ(db.set_hash("bob", "not a hash"), DbResult::error);

    ASSERT_EQ(db.set_credits("bob", -4), DbResult::ok);
    // Extra spaces are dropped before storing, which leaves "SYSOP NORMAL". The refused list after
    // it must not replace this value, as the later find shows.
    ASSERT_EQ(db.set_keys("bob", "  SYSOP  NORMAL "), DbResult::ok);
    EXPECT_EQ(db.set_keys("bob", "BAD;KEY"), DbResult::error);
    ASSERT_EQ(db.set_locked("bob", true), DbResult::ok);
    ASSERT_EQ(db.find("bob", a), DbResult::ok);
    EXPECT_EQ(a.credits, -4);
    EXPECT_EQ(a.keys, "SYSOP NORMAL");
    EXPECT_TRUE(a.locked);
    ASSERT_EQ(db.find("Alice", a), DbResult::ok); // the other is untouched
    EXPECT_EQ(a.credits, 20);
    EXPECT_EQ(a.keys, "");
    EXPECT_FALSE(a.locked);

    ASSERT_EQ(db.remove("BOB"), DbResult::ok);
    EXPECT_EQ(db.find("bob", a), DbResult::notfound);
    EXPECT_EQ(raw("SELECT count(*) FROM accounts"), "1");
    // Every change of an account that is not there says so.
    EXPECT_EQ(db.set_hash("bob", hash), DbResult::notfound);
    EXPECT_EQ(db.set_credits("bob", 1), DbResult::notfound);
    EXPECT_EQ(db.set_keys("bob", ""), DbResult::notfound);
    EXPECT_EQ(db.set_locked("bob", false), DbResult::notfound);
    EXPECT_EQ(db.remove("bob"), DbResult::notfound);
    // Taken as a plain name that no account has. As a condition it would match the one account
    // left, and the last line checks that Alice still has her 20 credits.
    EXPECT_EQ(db.set_credits("x' OR '1'='1", 0), DbResult::notfound);
    EXPECT_EQ(raw("SELECT credits FROM accounts"), "20");
}

TEST(Keys, ValidNames) {
    for (const char *k : {"", "NORMAL", " A  B ", "x-y_z", "a1"})
        EXPECT_TRUE(kx::valid_keys(k)) << k;
    // Refused are a semicolon, a tab, a non-ASCII letter and a single name of 32 characters.
    for (const char *k : {"a;b", "a\tb", "caf\xc3\xa9", "abcdefghijklmnopqrstuvwxyz012345"})
        EXPECT_FALSE(kx::valid_keys(k)) << k;
    std::string many;
    // Builds K0 to K32. The names are valid one by one, so it is the list of 33 as a whole that is
    // refused.
    for (int i = 0; i < 33; i++)
        many.append("K").append(std::to_string(i)).append(" ");
    EXPECT_FALSE(kx::valid_keys(many));
}

// The copy is taken while another connection holds a write transaction open
// and commits during it; it opens on its own and holds the committed state.
TEST_F(AccountsTest, BackupIsAConsistentStandaloneCopy) {
    ASSERT_EQ(db.create("Alice", "secret1", "NORMAL", 100, 0), DbResult::ok);
    Accounts other;
    ASSERT_TRUE(other.open(path)) << other.error();
    int64_t now = 0;
    // Committed through a second connection, so the copy must hold 100 + 5 = 105 and not just what
    // db wrote itself.
    ASSERT_EQ(other.add_credits("Alice", 5, now), DbResult::ok);
    std::string copy = dir + "/copy.db";
    {
        // Puts an older file in the way: the backup has to replace it, and the mode checked below
        // must not be inherited from it.
        FILE *f = fopen(copy.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("old", f);
        fclose(f);
    }
    ASSERT_EQ(db.backup(copy), DbResult::ok) << db.error();
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    // The copy contains password hashes, so only its owner may read or write it. The mask removes
    // the file type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(copy + "-wal"));
    {
        sqlite3 *h = nullptr;
        // Opened read-only and without a log file beside it, so the committed balance has to be in
        // the copy itself.
        ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt *q = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT credits FROM accounts WHERE userid = 'Alice'", -1,
                                     &q, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int64(q, 0), 105);
        sqlite3_finalize(q);
        sqlite3_close(h);
    }
    // Nothing is left beside it, and a copy that cannot be written is an error.
    for (const auto &f : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(f.path().string().find(".part"), std::string::npos) << f.path();
    EXPECT_EQ(db.backup(dir + "/no/such/dir/copy.db"), DbResult::error);
    EXPECT_FALSE(db.error().empty());
}

TEST_F(AccountsTest, UnopenableFileIsAnError) {
    Accounts other;
    // SQLite creates a missing file but not missing directories, so this open has to fail.
    EXPECT_FALSE(other.open(dir + "/no/such/dir/kxserver.db"));
    EXPECT_FALSE(other.error().empty());
    int64_t c = 0;
    // The object was never opened, so the answer is error and not a missing account.
    EXPECT_EQ(other.add_credits("Alice", 1, c), DbResult::error);
}

TEST(Credits, TrafficChargeTruncatesTowardZero) {
    const int32_t i32max = std::numeric_limits<int32_t>::max();
    const int32_t i32min = std::numeric_limits<int32_t>::min();
    // The charge is amount times rate, divided by 1000 with the fraction dropped: 2500 at 3 is
    // 7500, which gives 7, and -1500 at 1 gives -1, not -2. The last three rows have products near
    // 2 to the power 62, so the multiplication must be done in 64 bits.
    struct {
        int32_t amount, rate;
        int64_t credits;
    } const cases[] = {
        {0, 5, 0},
        {1000, 1, 1},
        {999, 1, 0},
        {2500, 3, 7},
        {-999, 1, 0},
        {-1500, 1, -1},
        {1500, -1, -1},
        {-1500, -1, 1},
        {i32max, i32max, 4611686014132420},
        {i32min, i32min, 4611686018427387},
        {i32min, i32max, -4611686016279904},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.amount) + " bytes at " + std::to_string(c.rate));
        EXPECT_EQ(kx::traffic_credits(c.amount, c.rate), c.credits);
    }
}

TEST(Credits, SaturatingAdd) {
    EXPECT_EQ(kx::sat_add(5, -7), -2);
    EXPECT_EQ(kx::sat_add(i64max, 1), i64max);
    // Both operands are large and positive, so the sum has to be checked before it is formed;
    // signed overflow is undefined in C++.
    EXPECT_EQ(kx::sat_add(i64max - 1, i64max), i64max);
    EXPECT_EQ(kx::sat_add(i64min, -1), i64min);
    // Operands of opposite sign cannot overflow, so the exact sum, -1, is expected even with both
    // at their limits.
    EXPECT_EQ(kx::sat_add(i64min, i64max), -1);
}

} // namespace
