// Accounts and the ledger in PostgreSQL: the schema created and upgraded at
// open, every statement with bound parameters, balances changed under a row
// lock, and each host's charges stored once by the ledger's key.
#include "host/server/store/postgres.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kx {

namespace {

// 1: accounts, ledger of charges keyed by (host, seq).
constexpr int schema_version = 1;
// Taken while the schema is made or upgraded, so that two hosts starting at
// once do not both make it.
constexpr const char *schema_lock = "SELECT pg_advisory_xact_lock(hashtext('kxserver schema'))";

// PQexecParams is given its parameters as text, so numbers go through here before run() takes
// them.
std::string num(int64_t v) {
    return std::to_string(v);
}

// Results come back as text too. An SQL null reads as an empty string and so gives 0; queries that
// must tell the two apart have to test the text first, as notours() does.
int64_t intval(pg_result *r, int row, int col) {
    return std::strtoll(PQgetvalue(r, row, col), nullptr, 10);
}

} // namespace

// Shared by PgStore::ready() and PgBus::connect(). The caller owns what comes back and must check
// PQstatus: a failed attempt still returns a connection object that needs PQfinish, and null means
// only that memory ran out.
pg_conn *pg_connect(const std::string &conninfo) {
    // The expanded connection string overrides the keywords before it.
    const char *const keys[] = {"connect_timeout", "dbname", nullptr};
    // The 10 seconds are a default: a connect_timeout inside conninfo replaces them.
    const char *const vals[] = {"10", conninfo.c_str(), nullptr};
    // The last argument, 1, makes libpq expand dbname, so that conninfo may be a full connection
    // string or URI and not just a database name.
    return PQconnectdbParams(keys, vals, 1);
}

// Owns one pg_result and clears it once. Null stands for a statement that failed or was never
// sent, so test it as a bool before reading; a statement that succeeded with no rows is still
// true.
struct PgStore::Result {
    pg_result *r = nullptr;
    explicit Result(pg_result *p = nullptr) : r(p) {}
    // Declaring the move takes away the copy, and emptying the source keeps two owners from
    // clearing the same result. PQclear accepts the null left behind.
    Result(Result &&o) noexcept : r(o.r) { o.r = nullptr; }
    ~Result() { PQclear(r); }
    explicit operator bool() const { return r != nullptr; }
    int rows() const { return PQntuples(r); }
    std::string text(int row, int col) const { return PQgetvalue(r, row, col); }
    int64_t integer(int row, int col) const { return intval(r, row, col); }
};

PgStore::PgStore(std::string host) : host_(std::move(host)) {}

PgStore::~PgStore() {
    close();
}

// Builds err_ from what and the connection's own message, if it has one, without the trailing
// newline libpq adds. It returns DbResult::error whatever happens.
DbResult PgStore::fail(const char *what) {
    err_ = what;
    if (conn_) {
        const char *m = PQerrorMessage(conn_);
        if (m && *m) {
            err_ += ": ";
            err_ += m;
            while (!err_.empty() && (err_.back() == '\n' || err_.back() == ' ')) err_.pop_back();
        }
    }
    return DbResult::error;
}

// Called by run() before each statement, so a lost connection is made again on the next use and
// not by a timer. PQstatus does not probe the server: a cut shows only after some statement has
// failed on it. A new connection has no open transaction, so a method that began one must stop at
// its first failed statement and not carry on.
bool PgStore::ready() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return true;
    if (conn_) PQfinish(conn_);
    conn_ = pg_connect(where_);
    if (!conn_) {
        err_ = "cannot reach the database (out of memory)";
        return false;
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
        fail("cannot reach the database");
        PQfinish(conn_);
        conn_ = nullptr;
        return false;
    }
    // Notices are swallowed, or libpq would print them on stderr: each CREATE ... IF NOT EXISTS
    // that finds its table gives one, and so does a ROLLBACK sent when no transaction is open.
    PQsetNoticeProcessor(conn_, [](void *, const char *) {}, nullptr);
    return true;
}

// The one way to the server for PgStore's statements. The params become $1, $2 and so on in order,
// sent as text with the server working out their types. On failure it returns a null Result with
// the reason in err_ and the SQLSTATE in last_state_; a success resets neither.
PgStore::Result PgStore::run(const char *sql, std::initializer_list<std::string_view> params) {
    if (!ready()) return Result();
    // A string_view need not end in a zero byte, which libpq relies on, so each is copied. All the
    // copies are made before any c_str() is taken, since a growing vector could move the strings
    // and leave the pointers dangling.
    std::vector<std::string> held(params.begin(), params.end());
    std::vector<const char *> vals;
    for (const std::string &s : held) vals.push_back(s.c_str());
    pg_result *r = PQexecParams(conn_, sql, static_cast<int>(vals.size()), nullptr, vals.data(),
                                nullptr, nullptr, 0);
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return Result(r);
    err_ = PQresultErrorMessage(r);
    while (!err_.empty() && (err_.back() == '\n' || err_.back() == ' ')) err_.pop_back();
    // Without a result object there is no message in it, so the connection's message is used,
    // after the SQL text.
    if (err_.empty()) fail(sql);
    // state points into r, so it has to be copied before PQclear frees it.
    const char *state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    last_state_ = state ? state : "";
    PQclear(r);
    return Result();
}

// For statements whose rows do not matter. PQexecParams accepts a single command per call, so
// several commands need several calls, as in schema().
bool PgStore::exec(const char *sql) {
    return static_cast<bool>(run(sql, {}));
}

// Why the database, with tables in its schema, is not one this system made;
// "" when it is, or when it has none yet (then it is made).  Only read.
std::string PgStore::notours() {
    Result t = run("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                   "current_schema() ORDER BY table_name",
                   {});
    if (!t || t.rows() == 0) return "";
    std::vector<std::string> names;
    for (int i = 0; i < t.rows(); i++)
        names.push_back(t.text(i, 0));
    auto has = [](const std::vector<std::string> &v, const char *n) {
        return std::find(v.begin(), v.end(), n) != v.end();
    };
    // Either table missing is enough to refuse. With only "orders" and "schema_version" present,
    // for example, accounts is not found and both names go into the message.
    if (!has(names, "schema_version") || !has(names, "accounts")) {
        std::string list;
        for (const std::string &n : names)
            list += (list.empty() ? "" : ", ") + n;
        return "the database holds the tables of something else (" + list +
               "), not kxserver's accounts";
    }
    Result v = run("SELECT max(version) FROM schema_version", {});
    // max() over an empty table still gives one row, holding null, which reads as empty text; the
    // row count alone would not show it.
    if (v && (v.rows() != 1 || v.text(0, 0).empty()))
        return "its schema_version table holds no version: not kxserver's";
    Result c = run("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                   "current_schema() AND table_name = 'accounts'",
                   {});
    if (!c) return "";
    std::vector<std::string> cols;
    for (int i = 0; i < c.rows(); i++)
        cols.push_back(c.text(i, 0));
    // Only missing columns count; extra ones are accepted.
    for (const char *want : {"userid", "hash", "keys", "credits", "created", "laston", "locked"})
        if (!has(cols, want))
            return std::string("its accounts table is not kxserver's (no column ") + want + ")";
    return "";
}

// Checks, creates and stamps the schema in one transaction. PostgreSQL rolls back table creation
// like any other change, so a failure halfway leaves no half-made schema. The advisory lock lasts
// until the transaction ends, so a second host starting meanwhile waits and then finds the tables
// made.
bool PgStore::schema() {
    if (!exec("BEGIN") || !exec(schema_lock)) return false;
    // Nothing is made in a database that holds another program's tables.
    std::string why = notours();
    // err_ is set after the ROLLBACK because a ROLLBACK that fails writes its own message there.
    if (!why.empty()) {
        foreign_ = true;
        exec("ROLLBACK");
        err_ = why + "; nothing in it was changed";
        return false;
    }
    // IF NOT EXISTS adds tables that are absent but never alters one that is there, so a new
    // column in these texts does not reach an existing database. The unique index on lower(userid)
    // makes "Ann" and "ANN" the same account, and it is what the ON CONFLICT clauses on accounts
    // run into. UNIQUE (host, src) on lines does the same for PgBus::store().
    bool ok = exec("CREATE TABLE IF NOT EXISTS schema_version(version integer NOT NULL)") &&
              exec("CREATE TABLE IF NOT EXISTS accounts("
                   "userid text NOT NULL,"
                   "hash text NOT NULL,"
                   "keys text NOT NULL DEFAULT '',"
                   "credits bigint NOT NULL,"
                   "created bigint NOT NULL,"
                   "laston bigint NOT NULL DEFAULT 0,"
                   "locked boolean NOT NULL DEFAULT false)") &&
              exec("CREATE UNIQUE INDEX IF NOT EXISTS accounts_userid ON accounts(lower(userid))") &&
              // Every charge stored, once, under the host that made it and its
              // number there; balance is the account's after it (null: no
              // such account, nothing changed).
              exec("CREATE TABLE IF NOT EXISTS ledger("
                   "host text NOT NULL,"
                   "seq bigint NOT NULL,"
                   "userid text NOT NULL,"
                   "delta bigint NOT NULL,"
                   "made bigint NOT NULL,"
                   "what text NOT NULL DEFAULT '',"
                   "balance bigint,"
                   "stored timestamptz NOT NULL DEFAULT now(),"
                   "PRIMARY KEY (host, seq))") &&
              // Each running host and how long its lease lasts.
              exec("CREATE TABLE IF NOT EXISTS hosts("
                   "id text PRIMARY KEY,"
                   "alive_until timestamptz NOT NULL,"
                   "started timestamptz NOT NULL DEFAULT now())") &&
              // Every user on line, once (key: the User-ID in lower case), at
              // the host and channel that have the call.
              exec("CREATE TABLE IF NOT EXISTS online("
                   "key text PRIMARY KEY,"
                   "userid text NOT NULL,"
                   "host text NOT NULL,"
                   "chan integer NOT NULL,"
                   "since bigint NOT NULL,"
                   "tele boolean NOT NULL DEFAULT false)") &&
              // The teleconference's lines and the sysop's messages, numbered
              // in the order they were stored (see PgBus).
              exec("CREATE TABLE IF NOT EXISTS lines("
                   "n bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
                   "host text NOT NULL,"
                   "src text NOT NULL,"
                   "kind text NOT NULL,"
                   "sender text NOT NULL DEFAULT '',"
                   "target text NOT NULL DEFAULT '',"
                   "body text NOT NULL DEFAULT '',"
                   "at timestamptz NOT NULL DEFAULT now(),"
                   "UNIQUE (host, src))");
    int version = 0;
    if (ok) {
        // coalesce turns the null of an empty table into 0, which marks a schema that has no
        // version row yet and gets one below.
        Result r = run("SELECT coalesce(max(version), 0) FROM schema_version", {});
        ok = static_cast<bool>(r);
        if (ok) version = static_cast<int>(r.integer(0, 0));
    }
    if (ok && version == 0)
        ok = static_cast<bool>(
            run("INSERT INTO schema_version(version) VALUES($1)", {num(schema_version)}));
    // A database at version 2 is refused while schema_version is 1, since this code cannot know
    // what changed. Setting ok to false also rolls back any table created above.
    if (ok && version > schema_version) {
        err_ = "the database was made by a newer kxserver (schema version " +
               std::to_string(version) + ")";
        foreign_ = true;
        ok = false;
    }
    if (ok) ok = exec("COMMIT");
    if (!ok) {
        std::string why = err_;
        exec("ROLLBACK");
        err_ = why;
    }
    return ok;
}

// Starts from a clean state, then connects, prepares the schema and calls make_dummy(); if any of
// these fails the connection is closed again. where_ is kept because ready() uses it for later
// reconnects. foreign_ survives a failure and tells a database that must not be used from one that
// could not be reached or prepared.
bool PgStore::open(const std::string &where) {
    close();
    err_.clear();
    foreign_ = false;
    where_ = where;
    if (!ready() || !schema() || !make_dummy()) {
        std::string why = err_;
        close();
        err_ = why;
        return false;
    }
    return true;
}

// May be called repeatedly. It does not forget where_, so a later statement would connect again.
void PgStore::close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
}

// Takes the lease and, in the same transaction, drops the online rows an earlier run under this id
// left behind, for example after a crash. Unlike PgBus::renew(), it also resets started. Call it
// before any claim(), whose rows it would otherwise delete.
bool PgStore::begin_host() {
    if (!exec("BEGIN")) return false;
    bool ok = run("INSERT INTO hosts(id, alive_until) VALUES($1, now() + make_interval(secs => $2)) "
                  "ON CONFLICT (id) DO UPDATE SET alive_until = excluded.alive_until, "
                  "started = now()",
                  {host_, num(lease_s)}) &&
              run("DELETE FROM online WHERE host = $1", {host_});
    if (ok) ok = exec("COMMIT");
    if (!ok) rollback();
    return ok;
}

// A host counts as live while alive_until > now(), so setting it to now() ends the lease at once,
// without waiting for it to run out. PgBus::renew() would extend it again, so the bus has to be
// stopped first.
bool PgStore::end_host() {
    if (!exec("BEGIN")) return false;
    bool ok = run("DELETE FROM online WHERE host = $1", {host_}) &&
              run("UPDATE hosts SET alive_until = now() WHERE id = $1", {host_});
    if (ok) ok = exec("COMMIT");
    if (!ok) rollback();
    return ok;
}

// Makes userid on line at this host and channel unless another live host has it. A row whose host
// has no current lease is deleted first; then the insert either adds a row, takes over this host's
// own row, or is stopped by the WHERE and returns nothing. If live host A holds "ann" and B claims
// "Ann", B gets exists with holder "A". The primary key makes two simultaneous claims wait for
// each other, so one wins.
DbResult PgStore::claim(std::string_view userid, int chan, int64_t now, std::string &holder) {
    if (!exec("BEGIN")) return DbResult::error;
    DbResult res = DbResult::ok;
    // A row of this host is a stale one (the caller checked its own calls).
    if (!run("DELETE FROM online o WHERE o.key = lower($1) AND NOT EXISTS (SELECT 1 FROM hosts h "
             "WHERE h.id = o.host AND h.alive_until > now())",
             {userid})) {
        res = DbResult::error;
    } else {
        Result r = run("INSERT INTO online(key, userid, host, chan, since) "
                       "VALUES(lower($1), $1, $2, $3, $4) ON CONFLICT (key) DO UPDATE SET "
                       "userid = excluded.userid, chan = excluded.chan, since = excluded.since, "
                       "tele = false WHERE online.host = excluded.host RETURNING host",
                       {userid, host_, num(chan), num(now)});
        if (!r) {
            res = DbResult::error;
        } else if (r.rows() == 0) {
            // The other host may release the row between the two statements; the result is then
            // still exists, with holder empty.
            Result h = run("SELECT host FROM online WHERE key = lower($1)", {userid});
            if (!h) res = DbResult::error;
            else {
                holder = h.rows() ? h.text(0, 0) : std::string();
                res = DbResult::exists;
            }
        }
    }
    // exists commits as well, which ends the transaction; only an error is rolled back.
    if (res != DbResult::error && !exec("COMMIT")) res = DbResult::error;
    if (res == DbResult::error) rollback();
    return res;
}

// The channel is part of the match so that a late release cannot undo a newer claim. If claim()
// moved the user from channel 3 to 5, a release for 3 deletes nothing. That still returns ok: the
// result says whether the statement ran, not whether a row went.
DbResult PgStore::release(std::string_view userid, int chan) {
    Result r = run("DELETE FROM online WHERE key = lower($1) AND host = $2 AND chan = $3",
                   {userid, host_, num(chan)});
    return r ? DbResult::ok : DbResult::error;
}

// Matches host and channel as release() does, and likewise returns ok when no row fits.
DbResult PgStore::place(std::string_view userid, int chan, bool tele) {
    Result r = run("UPDATE online SET tele = $4 WHERE key = lower($1) AND host = $2 AND chan = $3",
                   {userid, host_, num(chan), tele ? "true" : "false"});
    return r ? DbResult::ok : DbResult::error;
}

namespace {

// read_account() picks columns by position, so a change of order here must be made there too.
constexpr const char *account_cols = "userid, hash, keys, credits, created, laston, locked";

// Column 1, the hash, is passed over: it leaves the store only through stored_hash(). The cast is
// needed because libpq's readers take a non-const pointer; nothing is modified.
void read_account(const pg_result *r, int row, Account &out) {
    pg_result *p = const_cast<pg_result *>(r);
    out.userid = PQgetvalue(p, row, 0);
    out.keys = PQgetvalue(p, row, 2);
    out.credits = intval(p, row, 3);
    out.created = intval(p, row, 4);
    out.laston = intval(p, row, 5);
    // PostgreSQL writes a boolean as "t" or "f" in text results.
    out.locked = std::strcmp(PQgetvalue(p, row, 6), "t") == 0;
}

} // namespace

// Comparing lower() on both sides ignores case and fits the accounts_userid index. out is written
// only when the account is found.
DbResult PgStore::find(std::string_view userid, Account &out) {
    std::string sql = std::string("SELECT ") + account_cols +
                      " FROM accounts WHERE lower(userid) = lower($1)";
    Result r = run(sql.c_str(), {userid});
    if (!r) return DbResult::error;
    if (r.rows() == 0) return DbResult::notfound;
    read_account(r.r, 0, out);
    return DbResult::ok;
}

// For an unknown user hash is filled from dummy(), so a caller can run the same password check
// either way. It must go by the return value, not by whether hash is empty; on error hash is left
// as it was.
DbResult PgStore::stored_hash(std::string_view userid, std::string &hash) {
    Result r = run("SELECT hash FROM accounts WHERE lower(userid) = lower($1)", {userid});
    if (!r) return DbResult::error;
    if (r.rows() == 0) {
        hash = dummy();
        return DbResult::notfound;
    }
    hash = r.text(0, 0);
    return DbResult::ok;
}

DbResult PgStore::create_hashed(std::string_view userid, const std::string &hash,
                                std::string_view keys, int64_t credits, int64_t now) {
    if (!valid_userid(userid)) {
        err_ = "invalid User-ID";
        return DbResult::error;
    }
    if (hash.empty()) {
        err_ = "no password hash";
        return DbResult::error;
    }
    Result r = run("INSERT INTO accounts(userid, hash, keys, credits, created, laston) "
                   "VALUES($1, $2, $3, $4, $5, 0) ON CONFLICT DO NOTHING",
                   {userid, hash, keys, num(credits), num(now)});
    if (!r) return DbResult::error;
    // The statement succeeds even when ON CONFLICT skips the row, so the row count decides: "1" is
    // a new account, "0" a User-ID already taken in some letter case.
    return std::strcmp(PQcmdTuples(r.r), "1") == 0 ? DbResult::ok : DbResult::exists;
}

// Adds delta to the balance in a transaction and returns the new balance in credits, which is set
// only after the commit. The sum is made here and not in SQL, so FOR UPDATE matters: with a
// balance of 100, concurrent changes of 10 and 5 could otherwise both read 100 and one would be
// lost; with the lock the second reads the first's result and the end is 115.
DbResult PgStore::add_credits(std::string_view userid, int64_t delta, int64_t &credits) {
    if (!exec("BEGIN")) return DbResult::error;
    DbResult res = DbResult::ok;
    Result r = run("SELECT credits FROM accounts WHERE lower(userid) = lower($1) FOR UPDATE",
                   {userid});
    if (!r)
        res = DbResult::error;
    else if (r.rows() == 0)
        res = DbResult::notfound;
    int64_t now = 0;
    if (res == DbResult::ok) {
        now = sat_add(r.integer(0, 0), delta);
        if (!run("UPDATE accounts SET credits = $2 WHERE lower(userid) = lower($1)",
                 {userid, num(now)}))
            res = DbResult::error;
    }
    if (res == DbResult::ok && !exec("COMMIT")) res = DbResult::error;
    // notfound comes this way too, since the transaction opened above must be ended before
    // returning.
    if (res != DbResult::ok) {
        std::string why = err_;
        exec("ROLLBACK");
        err_ = why;
        return res;
    }
    credits = now;
    return res;
}

// For a single UPDATE or DELETE, which is its own transaction. The count is of rows matched, so
// writing a value the row already has returns ok, and notfound means there is no such account.
DbResult PgStore::one(const char *sql, std::initializer_list<std::string_view> params) {
    Result r = run(sql, params);
    if (!r) return DbResult::error;
    return std::strcmp(PQcmdTuples(r.r), "0") == 0 ? DbResult::notfound : DbResult::ok;
}

DbResult PgStore::touch(std::string_view userid, int64_t now) {
    return one("UPDATE accounts SET laston = $2 WHERE lower(userid) = lower($1)",
               {userid, num(now)});
}

// Gives the highest number this host has stored, or 0 for none. New charges must be numbered above
// it, since apply() takes a number already in the ledger for a charge already made.
DbResult PgStore::last_charge(int64_t &seq) {
    Result r = run("SELECT coalesce(max(seq), 0) FROM ledger WHERE host = $1", {host_});
    if (!r) return DbResult::error;
    seq = r.integer(0, 0);
    return DbResult::ok;
}

// Stores a batch of charges and changes the balances in one transaction, with one Applied in out
// per charge, in order. After an error out is empty, and the same batch can be sent again even if
// a commit went through and only its answer was lost. Say 7 is in the ledger and 8 takes 5 from a
// balance of 100: 7 comes back as already, 8 with balance 95.
DbResult PgStore::apply(const std::vector<Charge> &charges, std::vector<Applied> &out) {
    out.clear();
    if (charges.empty()) return DbResult::ok;
    // The ledger's key is (host, seq), so hosts without an id would take each other's numbers for
    // their own.
    if (host_.empty()) {
        err_ = "no host id: charges cannot be stored";
        return DbResult::error;
    }
    if (!exec("BEGIN")) return DbResult::error;
    DbResult res = DbResult::ok;
    for (const Charge &c : charges) {
        Applied a;
        a.seq = c.seq;
        // The ledger's key decides: a charge stored before is not stored again.
        Result ins = run("INSERT INTO ledger(host, seq, userid, delta, made, what) "
                         "VALUES($1, $2, $3, $4, $5, $6) ON CONFLICT DO NOTHING",
                         {host_, num(c.seq), c.userid, num(c.delta), num(c.made), c.text});
        if (!ins) {
            res = DbResult::error;
            break;
        }
        // Skipping the account here is what keeps a repeated charge from being taken twice. It
        // also covers a number that occurs twice within one batch.
        if (std::strcmp(PQcmdTuples(ins.r), "0") == 0) {
            a.already = true;
            out.push_back(a);
            continue;
        }
        // The row stays locked until the commit, so charges from other hosts on this account wait
        // and then start from the new balance.
        Result cur = run("SELECT credits FROM accounts WHERE lower(userid) = lower($1) FOR UPDATE",
                         {c.userid});
        if (!cur) {
            res = DbResult::error;
            break;
        }
        // With no such account the ledger row stays, its balance null, and found is not set. The
        // number is used up: sending the charge again reports it as already stored.
        if (cur.rows() > 0) {
            a.found = true;
            a.balance = sat_add(cur.integer(0, 0), c.delta);
            if (!run("UPDATE accounts SET credits = $2 WHERE lower(userid) = lower($1)",
                     {c.userid, num(a.balance)}) ||
                !run("UPDATE ledger SET balance = $3 WHERE host = $1 AND seq = $2",
                     {host_, num(c.seq), num(a.balance)})) {
                res = DbResult::error;
                break;
            }
        }
        out.push_back(a);
    }
    if (res == DbResult::ok && !exec("COMMIT")) res = DbResult::error;
    if (res != DbResult::ok) {
        std::string why = err_;
        exec("ROLLBACK");
        err_ = why;
        // Entries gathered before the failure describe changes that were rolled back.
        out.clear();
    }
    return res;
}

// ---- Administration ----

DbResult PgStore::list(std::vector<Account> &out) {
    // Cleared first, so an error leaves an empty list and not the caller's old one.
    out.clear();
    std::string sql = std::string("SELECT ") + account_cols + " FROM accounts ORDER BY lower(userid)";
    Result r = run(sql.c_str(), {});
    if (!r) return DbResult::error;
    for (int i = 0; i < r.rows(); i++) {
        Account a;
        read_account(r.r, i, a);
        out.push_back(std::move(a));
    }
    return DbResult::ok;
}

DbResult PgStore::set_hash(std::string_view userid, const std::string &hash) {
    // Only the first character is checked; the rest is stored as given.
    if (hash.empty() || hash[0] != '$') {
        err_ = "no password hash";
        return DbResult::error;
    }
    return one("UPDATE accounts SET hash = $2 WHERE lower(userid) = lower($1)", {userid, hash});
}

// Sets the balance to credits and returns the one it replaced. The row lock keeps any other change
// from slipping in between, so was is exactly the value overwritten: setting 100 over 40 gives 40.
DbResult PgStore::swap_credits(std::string_view userid, int64_t credits, int64_t &was) {
    if (!exec("BEGIN")) return DbResult::error;
    DbResult res = DbResult::ok;
    Result r = run("SELECT credits FROM accounts WHERE lower(userid) = lower($1) FOR UPDATE",
                   {userid});
    if (!r)
        res = DbResult::error;
    else if (r.rows() == 0)
        res = DbResult::notfound;
    if (res == DbResult::ok &&
        !run("UPDATE accounts SET credits = $2 WHERE lower(userid) = lower($1)",
             {userid, num(credits)}))
        res = DbResult::error;
    if (res == DbResult::ok && !exec("COMMIT")) res = DbResult::error;
    if (res != DbResult::ok) {
        std::string why = err_;
        exec("ROLLBACK");
        err_ = why;
        return res;
    }
    // r is the client's own copy of the row, so it can still be read after the commit, and it
    // holds the balance from before the update.
    was = r.integer(0, 0);
    return res;
}

// A single statement that overwrites whatever is there; swap_credits() is the one to use when the
// old balance is needed.
DbResult PgStore::set_credits(std::string_view userid, int64_t credits) {
    return one("UPDATE accounts SET credits = $2 WHERE lower(userid) = lower($1)",
               {userid, num(credits)});
}

// The keys are checked first and stored in the form normal_keys() gives, not as typed.
DbResult PgStore::set_keys(std::string_view userid, std::string_view keys) {
    if (!valid_keys(keys)) {
        err_ = "invalid key names";
        return DbResult::error;
    }
    return one("UPDATE accounts SET keys = $2 WHERE lower(userid) = lower($1)",
               {userid, normal_keys(keys)});
}

DbResult PgStore::set_locked(std::string_view userid, bool locked) {
    return one("UPDATE accounts SET locked = $2 WHERE lower(userid) = lower($1)",
               {userid, locked ? "true" : "false"});
}

// Removes just the accounts row. No foreign keys tie the other tables to it, so its ledger and
// online rows remain, and a later charge is stored as one without an account.
DbResult PgStore::remove(std::string_view userid) {
    return one("DELETE FROM accounts WHERE lower(userid) = lower($1)", {userid});
}

// Does nothing but refuse, with the advice in err_.
DbResult PgStore::backup(const std::string &) {
    err_ = "the accounts are in PostgreSQL: back them up with pg_dump";
    return DbResult::error;
}

// Ends a failed transaction while keeping the error that caused it, which a failing ROLLBACK would
// otherwise replace in err_.
void PgStore::rollback() {
    std::string why = err_;
    exec("ROLLBACK");
    err_ = why;
}

// Inserts an account whole, with its creation and last log-on times and its lock, where
// create_hashed() starts laston at 0. An account already there under the same User-ID, in any
// letter case, is left unchanged and exists is returned.
DbResult PgStore::copy_in(const Account &a, const std::string &hash) {
    if (!valid_userid(a.userid) || hash.empty()) {
        err_ = "invalid account " + a.userid;
        return DbResult::error;
    }
    Result r = run("INSERT INTO accounts(userid, hash, keys, credits, created, laston, locked) "
                   "VALUES($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING",
                   {a.userid, hash, a.keys, num(a.credits), num(a.created), num(a.laston),
                    a.locked ? "true" : "false"});
    if (!r) return DbResult::error;
    return std::strcmp(PQcmdTuples(r.r), "1") == 0 ? DbResult::ok : DbResult::exists;
}

} // namespace kx
