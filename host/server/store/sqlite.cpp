// User accounts in SQLite: schema creation, versioning and upgrade in place,
// prepared statements for every access, saturating credit updates, and the
// sysop's administration with online backup.
#include "host/server/store/sqlite.h"
#include "host/server/fileaccess.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <strings.h>

namespace kx {

namespace {

// 1: the first; 2: accounts.locked.
constexpr int schema_version = 2;
// Milliseconds a connection waits for a lock another one holds before it reports busy. open() sets
// it on the store's connection and backup() on the copy's.
constexpr int busy_ms = 2000;

// Text columns are bound from views: SQLite copies them.
bool bind_text(sqlite3_stmt *st, int col, std::string_view s) {
    // col counts parameters from 1, while column_text() counts result columns from 0. The length
    // is passed because a view need not end in a zero byte.
    return sqlite3_bind_text(st, col, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
}

// Copies the value out, so the string outlives the statement's next step or reset. An SQL NULL
// comes back as an empty string.
std::string column_text(sqlite3_stmt *st, int col) {
    const unsigned char *p = sqlite3_column_text(st, col);
    // The byte count is asked for after the text: sqlite3_column_text may convert the value, and
    // the count has to be that of the converted form.
    int n = sqlite3_column_bytes(st, col);
    return p ? std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(n))
             : std::string();
}

// Resets a statement for its next use whatever happened in this one.
struct Reset {
    sqlite3_stmt *st;
    ~Reset() {
        // A statement left standing on a row keeps its read open, so it is reset first. The reset
        // keeps the bound values, which therefore need clearing by themselves. Anything wanted
        // from the row has to be copied before this runs at the end of the scope.
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
};

// The tables of a new database, as this schema version has them.
const char *const tables[] = {
    "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS accounts("
    "userid TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    "hash TEXT NOT NULL,"
    "keys TEXT NOT NULL DEFAULT '',"
    "credits INTEGER NOT NULL,"
    "created INTEGER NOT NULL,"
    "laston INTEGER NOT NULL DEFAULT 0,"
    "locked INTEGER NOT NULL DEFAULT 0)",
    // The seq of the last charge stored (one row).  A table of its own: a
    // database without it is read as one with none stored.
    "CREATE TABLE IF NOT EXISTS ledger("
    "id INTEGER PRIMARY KEY CHECK (id = 1),"
    "last_charge INTEGER NOT NULL)",
};

// The names a query's first column gives, every row.
bool names(sqlite3 *db, const char *sql, std::vector<std::string> &out) {
    out.clear();
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        out.push_back(column_text(st, 0));
    sqlite3_finalize(st);
    // The loop ends at the first result that is no row; only SQLITE_DONE means that the list is
    // complete.
    return rc == SQLITE_DONE;
}

// Compares without regard to case, as SQLite itself does for table and column names.
bool has(const std::vector<std::string> &v, const char *name) {
    return std::any_of(v.begin(), v.end(),
                       [&](const std::string &s) { return strcasecmp(s.c_str(), name) == 0; });
}

// open() goes on only with ours. foreign means the file was looked at and is something else;
// unreadable means that could not be found out, and open() then asks access_problem() for a better
// reason.
enum class Kind { ours, foreign, unreadable };

// Whether the existing file at path is an accounts database this system
// made; why tells what it is otherwise, or why it cannot be read.  It is only
// read, through a read-only connection: nothing is written to a file that is
// not known to be ours.
Kind examine(const std::string &path, std::string &why) {
    struct stat st;
    if (stat(path.c_str(), &st) < 0) {
        why = strerror(errno);
        return Kind::unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return Kind::foreign;
    }
    if (st.st_size == 0) {
        // A database whose every page is still in its write-ahead log is ours
        // to read; a file that is empty and nothing more is no database yet.
        struct stat wal;
        // SQLite keeps the write-ahead log beside the database under its name with -wal added.
        // With a log that holds something, the examination goes on in spite of the size of 0.
        if (stat((path + "-wal").c_str(), &wal) < 0 || wal.st_size == 0) {
            why = "an empty file, not an accounts database (remove it and start again for a "
                  "new one)";
            return Kind::foreign;
        }
    }
    // Read through SQLite only: a descriptor of our own on the file, once
    // closed, would drop the locks that the process's connections hold on it.
    sqlite3 *db = nullptr;
    // SQLite usually hands back a connection even when the open fails, which carries the message
    // and has to be closed too. Closing a null one does nothing.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        why = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return Kind::unreadable;
    }
    // Starts as foreign, so a branch below that finds something else in the file need only set
    // why; those that could not read it change kind as well.
    Kind kind = Kind::foreign;
    std::vector<std::string> t, cols;
    // The columns that accounts must have. locked has to stay last: for a version 1 file the loop
    // below stops one short and checks 7 - 1 = 6 names.
    static const char *const want[] = {"userid",  "hash",   "keys",  "credits",
                                       "created", "laston", "locked"};
    // Each call replaces cols, so the columns of accounts must be checked before those of ledger
    // are fetched.
    auto tableinfo = [&](const char *table) {
        return names(
            db, (std::string("SELECT name FROM pragma_table_info('") + table + "')").c_str(), cols);
    };
    if (!names(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", t)) {
        // Opening does not yet check the file's contents; this first query does, so a file of
        // another format shows itself here. Other errors, such as a lock or a failed read, say
        // nothing about whose file it is.
        if (sqlite3_errcode(db) == SQLITE_NOTADB) {
            why = "not an SQLite database";
        } else {
            why = sqlite3_errmsg(db);
            kind = Kind::unreadable;
        }
    } else if (!has(t, "schema_version") || !has(t, "accounts")) {
        std::string list;
        for (const std::string &n : t)
            list += (list.empty() ? "" : ", ") + n;
        why = t.empty() ? "an SQLite database without tables, not one kxserver made"
                        : "an SQLite database of something else (tables: " + list +
                              "), not kxserver's accounts";
    } else {
        sqlite3_stmt *q = nullptr;
        // max() over an empty table still gives one row, holding NULL. The type check keeps that
        // from being read as 0, so version stays -1 and the file is refused below.
        int version = -1;
        if (sqlite3_prepare_v2(db, "SELECT max(version) FROM schema_version", -1, &q, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(q) == SQLITE_ROW && sqlite3_column_type(q, 0) == SQLITE_INTEGER)
            version = sqlite3_column_int(q, 0);
        sqlite3_finalize(q);
        if (version < 1) {
            why = "its schema_version table holds no version: not kxserver's";
        } else if (version > schema_version) {
            // A later version's layout is unknown to this code, so the file is refused before its
            // columns are looked at.
            why = "made by a newer kxserver (schema version " + std::to_string(version) + ")";
        } else if (!tableinfo("accounts")) {
            why = sqlite3_errmsg(db);
            kind = Kind::unreadable;
        } else {
            kind = Kind::ours;
            // locked came with version 2.
            for (size_t i = 0; i < sizeof want / sizeof want[0] - (version < 2 ? 1 : 0); i++)
                if (!has(cols, want[i])) {
                    why = std::string("its accounts table is not kxserver's (no column ") +
                          want[i] + ")";
                    kind = Kind::foreign;
                    break;
                }
            // A missing ledger is no fault, as open() creates it. One that exists must have both
            // columns, or the statements of prepare() would not compile.
            if (kind == Kind::ours && has(t, "ledger")) {
                if (!tableinfo("ledger")) {
                    why = sqlite3_errmsg(db);
                    kind = Kind::unreadable;
                } else if (!has(cols, "id") || !has(cols, "last_charge")) {
                    why = "its ledger table is not kxserver's";
                    kind = Kind::foreign;
                }
            }
        }
    }
    sqlite3_close(db);
    return kind;
}

} // namespace

SqliteStore::~SqliteStore() {
    close();
}

// Must run before another call on db_ replaces SQLite's message. With no connection, err_ is what
// alone. The return is always DbResult::error, so that a caller can write return fail(...).
DbResult SqliteStore::fail(const char *what) {
    err_ = what;
    if (db_) {
        err_ += ": ";
        err_ += sqlite3_errmsg(db_);
    }
    return DbResult::error;
}

bool SqliteStore::exec(const char *sql) {
    // Prepares the first statement in sql and ignores what follows it, so several statements need
    // a call each.
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
        fail(sql);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        fail(sql);
        return false;
    }
    return true;
}

// Ends a failed transaction, keeping the message of the failure.
void SqliteStore::rollback() {
    // exec() overwrites err_ if the ROLLBACK itself fails, so the first message is put aside and
    // restored.
    std::string why = err_;
    // SQLite ends a transaction by itself after some errors. Autocommit is 0 only while one is
    // still open; without the check ROLLBACK could fail for want of one.
    if (db_ && sqlite3_get_autocommit(db_) == 0) exec("ROLLBACK");
    err_ = why;
}

// Brings a database of an earlier schema up to this one, inside open()'s
// transaction: a file written by an older kxserver keeps working.
bool SqliteStore::upgrade(int from) {
    // open() has already run the CREATE TABLE statements, but IF NOT EXISTS leaves an existing
    // accounts table as it is, so the new column has to be added here. Existing accounts get 0,
    // not locked.
    if (from < 2 && !exec("ALTER TABLE accounts ADD COLUMN locked INTEGER NOT NULL DEFAULT 0"))
        return false;
    return exec("UPDATE schema_version SET version = 2");
}

bool SqliteStore::prepare() {
    // Compiled once per open() and reused through Reset. The userid column is declared NOCASE, so
    // WHERE userid = ?1 finds SYSOP for sysop. The insert leaves out locked, which takes its
    // default of 0, and the replace on id 1 keeps the ledger at one row.
    struct {
        sqlite3_stmt **st;
        const char *sql;
    } const all[] = {
        {&find_, "SELECT userid, hash, keys, credits, created, laston, locked FROM accounts "
                 "WHERE userid = ?1"},
        {&insert_, "INSERT INTO accounts(userid, hash, keys, credits, created, laston) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, 0)"},
        {&credits_, "UPDATE accounts SET credits = ?2 WHERE userid = ?1"},
        {&touch_, "UPDATE accounts SET laston = ?2 WHERE userid = ?1"},
        {&lastq_, "SELECT last_charge FROM ledger WHERE id = 1"},
        {&setq_, "INSERT OR REPLACE INTO ledger(id, last_charge) VALUES(1, ?1)"},
    };
    for (const auto &s : all) {
        // On failure the statements already compiled stay in their members; open() then calls
        // close(), which finalizes them.
        if (sqlite3_prepare_v2(db_, s.sql, -1, s.st, nullptr) != SQLITE_OK) {
            fail("prepare");
            return false;
        }
    }
    return true;
}

// A new database is made whole under a name of its own and then given its
// name, so that a file under that name is always one this system made.
bool SqliteStore::makenew(const std::string &path) {
    std::string tmp = path + ".new";
    unlink(tmp.c_str()); // left by a start that was cut short
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr) == SQLITE_OK;
    // The file is closed to others while it is still empty, before any account can be in it.
    if (ok) chmod(tmp.c_str(), S_IRUSR | S_IWUSR);
    // Tables and version row go in as one transaction, so the file does not end up with tables but
    // no version, which examine() would refuse.
    std::string sql = "BEGIN;";
    for (const char *t : tables)
        sql += std::string(t) + ";";
    sql += "INSERT INTO schema_version(version) VALUES(" + std::to_string(schema_version) +
           ");COMMIT;";
    char *msg = nullptr;
    if (ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        err_ = tmp + ": " + (msg ? msg : "cannot create the database");
        ok = false;
    } else if (!ok) {
        err_ = tmp + ": " + (db ? sqlite3_errmsg(db) : "cannot create the database");
    }
    sqlite3_free(msg);
    // Closed before the rename, so that the file gets its final name only when SQLite has finished
    // with it. The ok at the end keeps an earlier error message from being replaced.
    if (db && sqlite3_close(db) != SQLITE_OK && ok) {
        err_ = tmp + ": cannot close the new database";
        ok = false;
    }
    // Never over a file that came meanwhile: that one is checked as any other.
    if (ok && renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 &&
        errno != EEXIST) {
        // For a file system that cannot do the rename with RENAME_NOREPLACE. link() also refuses
        // an existing name, so a file that came meanwhile is kept here too.
        if (link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            err_ = path + ": " + strerror(errno);
            ok = false;
        }
    }
    // After the rename this name is gone already; after link() it is a spare second name; after a
    // failure or a lost race it is the unwanted new file.
    unlink(tmp.c_str());
    if (ok) {
        size_t sl = path.rfind('/');
        // The directory holding path: data/users.db gives data, users.db gives the current
        // directory and /users.db gives the root.
        std::string dir = sl == std::string::npos ? "." : sl == 0 ? "/" : path.substr(0, sl);
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            // The new name is an entry in the directory, which needs its own sync to outlast a
            // power failure. Failing to do so is not treated as an error, since the database
            // itself is there.
            fsync(dfd);
            ::close(dfd);
        }
    }
    return ok;
}

// Creates the file if there is none, examines it read-only, and only then opens it for writing and
// brings the schema up to date. On false the store is closed and err_ tells why. Opening again
// closes the former database first.
bool SqliteStore::open(const std::string &path) {
    close();
    err_.clear();
    foreign_ = false;
    struct stat st;
    // Only a name that does not exist leads to a new database; any other stat() error is left for
    // examine() to report. When another process makes the file first, makenew() still succeeds and
    // that file is examined.
    if (stat(path.c_str(), &st) < 0 && errno == ENOENT && !makenew(path)) return false;
    std::string why;
    Kind kind = examine(path, why);
    if (kind == Kind::unreadable) {
        // A file the database library may not open: say whose it is.
        std::string p = access_problem(path);
        err_ = p.empty() ? path + ": " + why : p;
        foreign_ = !p.empty();
        return false;
    }
    if (kind != Kind::ours) {
        err_ = path + ": " + why;
        if (kind == Kind::foreign) err_ += "; nothing in it was changed";
        foreign_ = kind == Kind::foreign;
        return false;
    }
    // Without SQLITE_OPEN_CREATE, a file that vanished since the examination is an error and does
    // not become an empty database.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        fail(path.c_str());
        close();
        if (std::string p = access_problem(path); !p.empty()) {
            err_ = p;
            foreign_ = true;
        }
        return false;
    }
    // SQLite falls back to reading a file it may not write: every charge
    // would fail later.  Refused now, with whose the file is.
    if (sqlite3_db_readonly(db_, "main") == 1) {
        close();
        err_ = access_problem(path);
        if (err_.empty()) err_ = path + ": can only be read, not written";
        foreign_ = true;
        return false;
    }
    // Password hashes: only the owner reads the file.  The journal files
    // SQLite creates take the database file's permissions.
    chmod(path.c_str(), S_IRUSR | S_IWUSR);
    sqlite3_busy_timeout(db_, busy_ms);
    // create_hashed() depends on this: without extended codes a duplicate User-ID would come back
    // as plain SQLITE_CONSTRAINT, and not be told as exists.
    sqlite3_extended_result_codes(db_, 1);

    // The tables an older schema lacks are made in the upgrade's transaction.
    bool ok = exec("PRAGMA journal_mode=WAL") && exec("BEGIN IMMEDIATE");
    // Once ok is false nothing more is executed, so err_ keeps the message of the first failure.
    for (const char *t : tables)
        ok = ok && exec(t);
    for (size_t i = 0; i < nbantables; i++)
        ok = ok && exec(bantables[i]);
    // The version is read again under the write lock, because another process may have upgraded
    // the file after examine() let go of it.
    int version = 0;
    if (ok) {
        sqlite3_stmt *st = nullptr;
        ok = sqlite3_prepare_v2(db_, "SELECT max(version) FROM schema_version", -1, &st, nullptr) ==
                 SQLITE_OK &&
             sqlite3_step(st) == SQLITE_ROW;
        if (ok) version = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        if (!ok) fail("schema version");
    }
    if (ok && version < schema_version) ok = upgrade(version);
    if (ok && version > schema_version) {
        err_ = path + ": made by a newer kxserver (schema version " + std::to_string(version) + ")";
        ok = false;
    }
    if (ok)
        ok = exec("COMMIT");
    else if (db_)
        rollback();
    // Comes after the upgrade, since find_ names the locked column, which a version 1 file does
    // not have before it.
    if (ok) ok = prepare();
    if (ok) bans_.borrow(db_);
    // A hash to check the password against when the User-ID is unknown, so
    // that the answer takes as long as for a known one.
    if (ok) ok = make_dummy();
    if (!ok) {
        // A file the database library may not open or write: say whose it is.
        std::string why = access_problem(path);
        // A reason found by access_problem() takes the place of SQLite's message and marks the
        // file as foreign; otherwise the message of the failed step stays.
        if (why.empty())
            why = err_;
        else
            foreign_ = true;
        close();
        err_ = why;
    }
    return ok;
}

// Can be called in any state, also twice or after an open() that failed halfway: finalizing a null
// statement does nothing.
void SqliteStore::close() {
    for (sqlite3_stmt **st : {&find_, &insert_, &credits_, &touch_, &lastq_, &setq_}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
    // Statements go before the connection, for sqlite3_close() refuses to close one that still has
    // some.
    bans_.close();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

// Takes one step of a statement whose parameters are bound, and leaves the reset to the caller.
// The columns must come in the order that find_ and list() select them. Column 1, the hash, is
// passed over, so that it does not travel in an Account; stored_hash() fetches it itself.
DbResult SqliteStore::read(sqlite3_stmt *st, Account &out) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return DbResult::notfound;
    if (rc != SQLITE_ROW) return fail("read account");
    out.userid = column_text(st, 0);
    out.keys = column_text(st, 2);
    out.credits = sqlite3_column_int64(st, 3);
    out.created = sqlite3_column_int64(st, 4);
    out.laston = sqlite3_column_int64(st, 5);
    out.locked = sqlite3_column_int64(st, 6) != 0;
    return DbResult::ok;
}

DbResult SqliteStore::create_hashed(std::string_view userid, const std::string &hash,
                                    std::string_view keys, int64_t credits, int64_t now) {
    if (!db_) return fail("database not open");
    if (!valid_userid(userid)) return fail("invalid User-ID");
    if (hash.empty()) return fail("no password hash");
    // Made before the binding, so that a return at any point below leaves insert_ clean for the
    // next account.
    Reset r{insert_};
    if (!bind_text(insert_, 1, userid) || !bind_text(insert_, 2, hash) ||
        !bind_text(insert_, 3, keys) || sqlite3_bind_int64(insert_, 4, credits) != SQLITE_OK ||
        sqlite3_bind_int64(insert_, 5, now) != SQLITE_OK)
        return fail("bind");
    int rc = sqlite3_step(insert_);
    // userid is the table's UNIQUE column, compared without case, so creating Anna when ANNA is
    // there gives exists and changes nothing.
    if (rc == SQLITE_CONSTRAINT_UNIQUE) return DbResult::exists;
    if (rc != SQLITE_DONE) return fail("create account");
    return DbResult::ok;
}

DbResult SqliteStore::find(std::string_view userid, Account &out) {
    if (!db_) return fail("database not open");
    Reset r{find_};
    if (!bind_text(find_, 1, userid)) return fail("bind");
    return read(find_, out);
}

DbResult SqliteStore::stored_hash(std::string_view userid, std::string &hash) {
    if (!db_) return fail("database not open");
    Account a;
    Reset r{find_};
    if (!bind_text(find_, 1, userid)) return fail("bind");
    DbResult res = read(find_, a);
    // read() leaves the statement on its row, and r resets it only at the return, so the hash can
    // still be taken here.
    if (res == DbResult::ok) hash = column_text(find_, 1);
    // An unknown User-ID still gets a hash, the one open() made ready, together with notfound; the
    // caller must go by the result and not by the hash being filled.
    if (res == DbResult::notfound) hash = dummy();
    return res;
}

// credits receives the new balance before the COMMIT, so it counts only when the result is ok.
DbResult SqliteStore::add_credits(std::string_view userid, int64_t delta, int64_t &credits) {
    if (!db_) return fail("database not open");
    // Read and write in one transaction: another process (an administrator's
    // tool) may change the balance between the two.
    if (!exec("BEGIN IMMEDIATE")) return DbResult::error;
    Account a;
    DbResult res;
    {
        // The block ends the read before the update starts. The values in a are copies and survive
        // the reset.
        Reset r{find_};
        res = bind_text(find_, 1, userid) ? read(find_, a) : fail("bind");
    }
    if (res == DbResult::ok) {
        // With a balance of 100 and a delta of -30, 70 is written. The addition saturates, so an
        // extreme delta does not wrap the balance round.
        int64_t now = sat_add(a.credits, delta);
        Reset r{credits_};
        if (!bind_text(credits_, 1, userid) || sqlite3_bind_int64(credits_, 2, now) != SQLITE_OK)
            res = fail("bind");
        else if (sqlite3_step(credits_) != SQLITE_DONE)
            res = fail("update credits");
        else
            credits = now;
    }
    if (res == DbResult::ok && !exec("COMMIT")) res = DbResult::error;
    if (res != DbResult::ok) rollback();
    return res;
}

DbResult SqliteStore::touch(std::string_view userid, int64_t now) {
    if (!db_) return fail("database not open");
    Reset r{touch_};
    if (!bind_text(touch_, 1, userid) || sqlite3_bind_int64(touch_, 2, now) != SQLITE_OK)
        return fail("bind");
    if (sqlite3_step(touch_) != SQLITE_DONE) return fail("update last log-on");
    // An UPDATE that matches no row also ends in SQLITE_DONE; only the count of changed rows shows
    // an unknown User-ID. A row set to the value it already had is counted too.
    return sqlite3_changes(db_) ? DbResult::ok : DbResult::notfound;
}

// ---- Administration ----

DbResult SqliteStore::list(std::vector<Account> &out) {
    out.clear();
    if (!db_) return fail("database not open");
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT userid, hash, keys, credits, created, laston, locked "
                           "FROM accounts ORDER BY userid COLLATE NOCASE",
                           -1, &st, nullptr) != SQLITE_OK)
        return fail("list accounts");
    DbResult res;
    Account a;
    // read() says notfound when the rows run out, which is the normal end of a list and is turned
    // into ok below. After an error out may hold the accounts read up to then.
    while ((res = read(st, a)) == DbResult::ok)
        out.push_back(a);
    sqlite3_finalize(st);
    return res == DbResult::notfound ? DbResult::ok : res;
}

// Runs one statement on one account, with userid as ?1 and the new value as ?2. A non-null text is
// bound as the value; otherwise num is. notfound means that no row matched.
DbResult SqliteStore::change(const char *sql, std::string_view userid, const std::string *text,
                             int64_t num) {
    if (!db_) return fail("database not open");
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return fail(sql);
    bool bound = bind_text(st, 1, userid);
    // The DELETE of remove() has one parameter, and binding a second would be an error.
    if (bound && sqlite3_bind_parameter_count(st) >= 2)
        bound = text ? bind_text(st, 2, *text) : sqlite3_bind_int64(st, 2, num) == SQLITE_OK;
    DbResult res = DbResult::ok;
    if (!bound)
        res = fail("bind");
    else if (sqlite3_step(st) != SQLITE_DONE)
        res = fail("update account");
    else if (sqlite3_changes(db_) == 0)
        res = DbResult::notfound;
    sqlite3_finalize(st);
    return res;
}

DbResult SqliteStore::set_hash(std::string_view userid, const std::string &hash) {
    // Requires the leading $ of an encoded hash, so that a plain password passed by mistake is not
    // stored as one.
    if (hash.empty() || hash[0] != '$') return fail("no password hash");
    return change("UPDATE accounts SET hash = ?2 WHERE userid = ?1", userid, &hash, 0);
}

DbResult SqliteStore::set_credits(std::string_view userid, int64_t credits) {
    return change("UPDATE accounts SET credits = ?2 WHERE userid = ?1", userid, nullptr, credits);
}

// Sets the balance and hands back the one it replaced. Both happen under one write lock, so no
// other change can fall between them: with 500 stored and credits 200, the account ends at 200 and
// was is 500.
DbResult SqliteStore::swap_credits(std::string_view userid, int64_t credits, int64_t &was) {
    if (!db_) return fail("database not open");
    if (!exec("BEGIN IMMEDIATE")) return DbResult::error;
    Account a;
    DbResult res;
    {
        Reset r{find_};
        res = bind_text(find_, 1, userid) ? read(find_, a) : fail("bind");
    }
    if (res == DbResult::ok) {
        Reset r{credits_};
        if (!bind_text(credits_, 1, userid) || sqlite3_bind_int64(credits_, 2, credits) != SQLITE_OK)
            res = fail("bind");
        else if (sqlite3_step(credits_) != SQLITE_DONE)
            res = fail("update credits");
        else
            was = a.credits;
    }
    if (res == DbResult::ok && !exec("COMMIT")) res = DbResult::error;
    if (res != DbResult::ok) rollback();
    return res;
}

DbResult SqliteStore::set_keys(std::string_view userid, std::string_view keys) {
    if (!valid_keys(keys)) return fail("invalid key names");
    // Stored in the form normal_keys() gives. norm has to live until change() returns, which gets
    // a pointer to it.
    std::string norm = normal_keys(keys);
    return change("UPDATE accounts SET keys = ?2 WHERE userid = ?1", userid, &norm, 0);
}

DbResult SqliteStore::set_locked(std::string_view userid, bool locked) {
    return change("UPDATE accounts SET locked = ?2 WHERE userid = ?1", userid, nullptr,
                  locked ? 1 : 0);
}

DbResult SqliteStore::remove(std::string_view userid) {
    return change("DELETE FROM accounts WHERE userid = ?1", userid, nullptr, 0);
}

DbResult SqliteStore::backup(const std::string &dest) {
    if (!db_) return fail("database not open");
    // Into a new file beside dest, renamed over it once complete: a failed
    // backup never leaves a torn copy under dest's name.
    std::string tmp = dest + ".part" + std::to_string(getpid());
    // O_EXCL refuses a name that is already there. The file is created here with owner-only
    // permissions, and not by SQLite, because the copy holds the password hashes.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        err_ = tmp + ": " + strerror(errno);
        return DbResult::error;
    }
    ::close(fd);
    sqlite3 *out = nullptr;
    DbResult res = DbResult::ok;
    if (sqlite3_open_v2(tmp.c_str(), &out, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        err_ = tmp + ": " + (out ? sqlite3_errmsg(out) : "cannot open");
        res = DbResult::error;
    }
    if (res == DbResult::ok) {
        sqlite3_busy_timeout(out, busy_ms);
        sqlite3_backup *b = sqlite3_backup_init(out, "main", db_, "main");
        if (!b) {
            err_ = std::string("backup: ") + sqlite3_errmsg(out);
            res = DbResult::error;
        } else {
            // Steps of 64 pages, waiting out a writer that holds the lock;
            // a write meanwhile restarts the copy, which stays consistent.
            int rc, waits = 0;
            // A step that copied pages goes straight on to the next. The waits are counted over
            // the whole copy and not started afresh after a success: at most 199 sleeps of 25 ms,
            // just under 5 seconds, before it gives up.
            while ((rc = sqlite3_backup_step(b, 64)) == SQLITE_OK ||
                   ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++waits < 200))
                if (rc != SQLITE_OK) sqlite3_sleep(25);
            // The finish stands first in the condition so that it runs whatever rc is; it frees b.
            // The copy is complete only if the last step said SQLITE_DONE.
            if (sqlite3_backup_finish(b) != SQLITE_OK || rc != SQLITE_DONE) {
                err_ = std::string("backup: ") + sqlite3_errstr(rc);
                res = DbResult::error;
            }
        }
        char *msg = nullptr;
        // The copy takes over the WAL mode of the original. Changing it back makes the backup one
        // file that needs no log beside it.
        if (res == DbResult::ok &&
            sqlite3_exec(out, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &msg) != SQLITE_OK) {
            err_ = std::string("backup: ") + (msg ? msg : "journal mode");
            res = DbResult::error;
        }
        sqlite3_free(msg);
    }
    // Closed before the rename, so that dest does not get its new contents while SQLite still has
    // the file open.
    if (out && sqlite3_close(out) != SQLITE_OK && res == DbResult::ok) {
        err_ = "backup: cannot close the copy";
        res = DbResult::error;
    }
    // rename() replaces an older backup in one step, so dest is either the old copy or the new
    // one.
    if (res == DbResult::ok && rename(tmp.c_str(), dest.c_str()) != 0) {
        err_ = dest + ": " + strerror(errno);
        res = DbResult::error;
    }
    if (res != DbResult::ok) unlink(tmp.c_str());
    return res;
}

} // namespace kx

namespace kx {

// Holds until the next open(), which sets busy_ms again. Without an open database it does nothing.
void SqliteStore::busy_timeout(int ms) {
    if (db_) sqlite3_busy_timeout(db_, ms);
}

DbResult SqliteStore::last_charge(int64_t &seq) {
    if (!db_) return fail("database not open");
    Reset r{lastq_};
    int rc = sqlite3_step(lastq_);
    if (rc == SQLITE_ROW) {
        seq = sqlite3_column_int64(lastq_, 0);
        return DbResult::ok;
    }
    if (rc != SQLITE_DONE) return fail("read the last charge");
    // No row means that no charge has been stored yet. With 0 as the last number, apply() takes
    // charges from 1 on as new.
    seq = 0;
    return DbResult::ok;
}

// Charges must come in ascending seq, as one not above the last is taken as stored. With 7 in the
// ledger and charges 6, 7, 8 and 9, the first two come back as already, the other two are booked
// and the ledger moves to 9. On ok, out has one entry for each charge, in the same order; on error
// it is empty.
DbResult SqliteStore::apply(const std::vector<Charge> &charges, std::vector<Applied> &out) {
    out.clear();
    if (!db_) return fail("database not open");
    if (charges.empty()) return DbResult::ok;
    if (!exec("BEGIN IMMEDIATE")) return DbResult::error;
    int64_t last = 0;
    DbResult res = last_charge(last);
    for (size_t i = 0; res == DbResult::ok && i < charges.size(); i++) {
        const Charge &c = charges[i];
        Applied a;
        a.seq = c.seq;
        if (c.seq <= last) {
            a.already = true;
            out.push_back(a);
            continue;
        }
        // Moved on before the account is looked up, so a charge to a User-ID that no longer exists
        // counts as dealt with: it comes back with found unset and does not hold up the later
        // ones.
        last = c.seq;
        Account acc;
        {
            Reset r{find_};
            // Read anew for each charge, inside the transaction, so a second charge to the same
            // user builds on the balance the first one left.
            res = bind_text(find_, 1, c.userid) ? read(find_, acc) : fail("bind");
        }
        if (res == DbResult::notfound) {
            res = DbResult::ok;
            out.push_back(a);
            continue;
        }
        if (res != DbResult::ok) break;
        a.found = true;
        a.balance = sat_add(acc.credits, c.delta);
        Reset r{credits_};
        if (!bind_text(credits_, 1, c.userid) ||
            sqlite3_bind_int64(credits_, 2, a.balance) != SQLITE_OK)
            res = fail("bind");
        else if (sqlite3_step(credits_) != SQLITE_DONE)
            res = fail("update credits");
        out.push_back(a);
    }
    if (res == DbResult::ok) {
        // The number is stored in the same transaction as the balances. If the process dies before
        // the COMMIT neither is kept, and after it a replay finds the charges as already stored.
        Reset r{setq_};
        if (sqlite3_bind_int64(setq_, 1, last) != SQLITE_OK)
            res = fail("bind");
        else if (sqlite3_step(setq_) != SQLITE_DONE)
            res = fail("record the last charge");
    }
    if (res == DbResult::ok && !exec("COMMIT")) res = DbResult::error;
    if (res != DbResult::ok) {
        rollback();
        // The balances gathered so far were rolled back, so none of them may reach the caller.
        out.clear();
    }
    return res;
}

// ---- The front door's tables ----

bool SqliteStore::banned(bool ok) {
    // Copies the message of bans_ into err_, so that callers find the reason for a failure in the
    // one place. The calls below test db_ first, and so do not reach bans_ when the database is
    // closed.
    if (!ok) err_ = db_ ? bans_.error() : "database not open";
    return ok;
}

bool SqliteStore::ban_load(int64_t now, std::vector<Ban> &out) {
    return banned(db_ && bans_.load(now, out));
}
bool SqliteStore::ban_put(const Ban &b) {
    return banned(db_ && bans_.put(b));
}
// found means something only when the call returns true; with the database closed it is not set.
bool SqliteStore::ban_remove(const Net &n, BanScope scope, bool &found) {
    return banned(db_ && bans_.remove(n, scope, found));
}
bool SqliteStore::ban_purge(int64_t now) {
    return banned(db_ && bans_.purge(now));
}
bool SqliteStore::pend(const std::string &userid, int64_t now) {
    return banned(db_ && bans_.pend(userid, now));
}
bool SqliteStore::unpend(const std::string &userid, bool &found) {
    return banned(db_ && bans_.unpend(userid, found));
}
// With no database open out is left as it was, unlike in list() and apply(), which clear it first.
bool SqliteStore::pending(std::vector<std::string> &out) {
    return banned(db_ && bans_.pending(out));
}
bool SqliteStore::seen(const std::string &userid, const std::string &addr, int64_t now) {
    return banned(db_ && bans_.seen(userid, addr, now));
}
bool SqliteStore::lastaddrs(const std::string &userid, std::vector<std::string> &out) {
    return banned(db_ && bans_.lastaddrs(userid, out));
}

} // namespace kx
