// Networks in text and the bans table in SQLite.
#include "host/server/bans.h"
#include "host/core/ipv4text.h"

#include <sqlite3.h>

#include <arpa/inet.h>

#include <cstdlib>

namespace kx {

// Turns IPv4 networks and ban lengths between text and numbers, and keeps bans, held sign-ups and
// recent caller addresses in three SQLite tables. Parsed networks have no bits set past their
// prefix, so one address and prefix pair serves both as a table key and as the value matched
// against a caller. The table methods share one borrowed connection, which has to be set before
// they are used. Each prepares a statement, binds and steps it; a failure is turned into false
// plus a stored message.
uint32_t net_mask(int prefix) {
    // Both ends are handled apart because shifting a 32-bit value by 32 is undefined. For 24, 1 <<
    // 8 is 256, less 1 is 255, and the complement is 0xFFFFFF00.
    return prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
}

// Leaves out untouched unless the whole text is accepted, so a caller may keep its old value on
// false.
bool parse_net(std::string_view text, Net &out) {
    size_t sl = text.find('/');
    std::string a(text.substr(0, sl));
    int prefix = 32;
    if (sl != std::string_view::npos) {
        std::string_view p = text.substr(sl + 1);
        // At most two digits, so no sign, blank or overflow reaches atoi.
        if (p.empty() || p.size() > 2 ||
            p.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        prefix = std::atoi(std::string(p).c_str());
        if (prefix > 32) return false;
    }
    in_addr in;
    if (inet_pton(AF_INET, a.c_str(), &in) != 1) return false;
    uint32_t ip = ntohl(in.s_addr);
    if ((ip & ~net_mask(prefix)) != 0) return false;
    out.addr = ip;
    out.prefix = prefix;
    return true;
}

// Leaves off /32, which parse_net assumes when there is no slash, so the text reads back as the
// same network.
std::string net_text(const Net &n) {
    std::string s = core::ipv4text(n.addr);
    if (n.prefix != 32) {
        s += '/';
        s += std::to_string(n.prefix);
    }
    return s;
}

// Empty or blank text gives true and an empty list. On false, bad holds the offending word and out
// still holds the networks before it.
bool parse_nets(std::string_view text, std::vector<Net> &out, std::string &bad) {
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        size_t b = text.find_first_not_of(" \t", i);
        if (b == std::string_view::npos) break;
        size_t e = text.find_first_of(" \t", b);
        // The last word has no blank after it; npos as the length then takes the rest of the text.
        std::string_view w = text.substr(b, e == std::string_view::npos ? e : e - b);
        Net n;
        if (!parse_net(w, n)) {
            bad = std::string(w);
            return false;
        }
        out.push_back(n);
        i = e == std::string_view::npos ? text.size() : e;
    }
    return true;
}

// Splits the text at its first non-digit: "15m" gives 15 and "m", so 15 * 60 = 900.
int64_t parse_duration(std::string_view t) {
    if (t == "forever") return 0;
    size_t d = t.find_first_not_of("0123456789");
    size_t digits = d == std::string_view::npos ? t.size() : d;
    // Nine digits at most keep the product within 64 bits even when multiplied by the seconds of a
    // week.
    if (digits == 0 || digits > 9) return -1;
    std::string_view unit = d == std::string_view::npos ? "" : t.substr(d);
    int64_t n = std::atoll(std::string(t.substr(0, d)).c_str());
    int64_t mul = unit.empty() || unit == "s" ? 1
                  : unit == "m"               ? 60
                  : unit == "h"               ? 3600
                  : unit == "d"               ? 86400
                  : unit == "w"               ? 604800
                                              : -1;
    // Zero is refused because a result of 0 means until lifted; that has to be asked for as
    // "forever".
    if (mul < 0 || n == 0) return -1;
    int64_t s = n * mul;
    // The limit is 316224000 seconds: "522w" (315705600) passes, "523w" (316310400) gives -1.
    return s > 10 * 366 * 86400LL ? -1 : s;
}

// User-IDs compare without regard to ASCII case, so "Bob" and "bob" share a row in pending and
// count as one user in callers.
const char *const bantables[] = {
    // One row per network and scope.  until 0: until the sysop lifts it.
    "CREATE TABLE IF NOT EXISTS bans("
    "addr INTEGER NOT NULL, prefix INTEGER NOT NULL, scope INTEGER NOT NULL,"
    "until INTEGER NOT NULL, made INTEGER NOT NULL, automatic INTEGER NOT NULL,"
    "cause TEXT NOT NULL, by TEXT NOT NULL, PRIMARY KEY(addr, prefix, scope))",
    "CREATE TABLE IF NOT EXISTS pending("
    "userid TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, made INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS callers(userid TEXT NOT NULL COLLATE NOCASE,"
    "addr TEXT NOT NULL, at INTEGER NOT NULL, PRIMARY KEY(userid, addr))",
};
// Counted here, where the array's size is known; the header declares it without one.
const size_t nbantables = sizeof bantables / sizeof bantables[0];

BanDb::~BanDb() {
    close();
}

void BanDb::borrow(sqlite3 *db) {
    db_ = db;
}

// Forgets the connection without closing it, since its owner does that. Later calls fail with "not
// open" until borrow is called again.
void BanDb::close() {
    db_ = nullptr;
}

// Always returns false, so callers can end with it directly. It must run before another call on
// the connection replaces SQLite's message.
bool BanDb::fail(const char *what) {
    err_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "not open");
    return false;
}

namespace {
// Finalizes the statement on every way out of a method. Finalizing null does nothing, so a failed
// prepare needs no special case.
struct Stmt {
    sqlite3_stmt *st = nullptr;
    ~Stmt() { sqlite3_finalize(st); }
};
} // namespace

// Oldest ban first. On false, out may hold the rows read before the error.
bool BanDb::load(int64_t now, std::vector<Ban> &out) {
    out.clear();
    Stmt s;
    if (!db_ || sqlite3_prepare_v2(db_,
                                   "SELECT addr, prefix, scope, until, made, automatic, cause, by "
                                   "FROM bans WHERE until = 0 OR until > ?1 ORDER BY made",
                                   -1, &s.st, nullptr) != SQLITE_OK)
        return fail("read bans");
    sqlite3_bind_int64(s.st, 1, now);
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        Ban b;
        b.net.addr = static_cast<uint32_t>(sqlite3_column_int64(s.st, 0));
        b.net.prefix = sqlite3_column_int(s.st, 1);
        // Any stored value other than 1 is read as a ban on calls.
        b.scope = sqlite3_column_int(s.st, 2) == 1 ? BanScope::signup : BanScope::calls;
        b.until = sqlite3_column_int64(s.st, 3);
        b.made = sqlite3_column_int64(s.st, 4);
        b.automatic = sqlite3_column_int(s.st, 5) != 0;
        const unsigned char *c = sqlite3_column_text(s.st, 6), *w = sqlite3_column_text(s.st, 7);
        b.cause = c ? reinterpret_cast<const char *>(c) : "";
        b.by = w ? reinterpret_cast<const char *>(w) : "";
        if (b.net.prefix < 0 || b.net.prefix > 32) continue;
        // net_has compares a masked address with addr, so a stored row with host bits set would
        // never match unless they were cleared here.
        b.net.addr &= net_mask(b.net.prefix);
        out.push_back(std::move(b));
    }
    // The loop also ends on an error; only SQLITE_DONE means that all rows were read.
    return rc == SQLITE_DONE || fail("read bans");
}

bool BanDb::put(const Ban &b) {
    Stmt s;
    if (!db_ || sqlite3_prepare_v2(db_,
                                   "INSERT OR REPLACE INTO bans(addr, prefix, scope, until, made, "
                                   "automatic, cause, by) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                   -1, &s.st, nullptr) != SQLITE_OK)
        return fail("store ban");
    sqlite3_bind_int64(s.st, 1, b.net.addr);
    sqlite3_bind_int(s.st, 2, b.net.prefix);
    sqlite3_bind_int(s.st, 3, static_cast<int>(b.scope));
    sqlite3_bind_int64(s.st, 4, b.until);
    sqlite3_bind_int64(s.st, 5, b.made);
    sqlite3_bind_int(s.st, 6, b.automatic ? 1 : 0);
    sqlite3_bind_text(s.st, 7, b.cause.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s.st, 8, b.by.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(s.st) == SQLITE_DONE || fail("store ban");
}

// Matches the exact network, not those inside it. Removing nothing is still a success, with found
// false.
bool BanDb::remove(const Net &n, BanScope scope, bool &found) {
    Stmt s;
    found = false;
    if (!db_ ||
        sqlite3_prepare_v2(db_, "DELETE FROM bans WHERE addr = ?1 AND prefix = ?2 AND scope = ?3",
                           -1, &s.st, nullptr) != SQLITE_OK)
        return fail("remove ban");
    sqlite3_bind_int64(s.st, 1, n.addr);
    sqlite3_bind_int(s.st, 2, n.prefix);
    sqlite3_bind_int(s.st, 3, static_cast<int>(scope));
    if (sqlite3_step(s.st) != SQLITE_DONE) return fail("remove ban");
    found = sqlite3_changes(db_) > 0;
    return true;
}

// The exact opposite of the condition in load: a ban with until equal to now has run out in both.
bool BanDb::purge(int64_t now) {
    Stmt s;
    if (!db_ || sqlite3_prepare_v2(db_, "DELETE FROM bans WHERE until <> 0 AND until <= ?1", -1,
                                   &s.st, nullptr) != SQLITE_OK)
        return fail("purge bans");
    sqlite3_bind_int64(s.st, 1, now);
    return sqlite3_step(s.st) == SQLITE_DONE || fail("purge bans");
}

// Marking an account again renews its time and so moves it to the end of the list from pending.
bool BanDb::pend(const std::string &userid, int64_t now) {
    Stmt s;
    if (!db_ ||
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO pending(userid, made) VALUES(?1, ?2)", -1,
                           &s.st, nullptr) != SQLITE_OK)
        return fail("mark pending");
    sqlite3_bind_text(s.st, 1, userid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.st, 2, now);
    return sqlite3_step(s.st) == SQLITE_DONE || fail("mark pending");
}

// True means that the statement ran; found tells whether the account was waiting.
bool BanDb::unpend(const std::string &userid, bool &found) {
    Stmt s;
    found = false;
    if (!db_ || sqlite3_prepare_v2(db_, "DELETE FROM pending WHERE userid = ?1", -1, &s.st,
                                   nullptr) != SQLITE_OK)
        return fail("approve");
    sqlite3_bind_text(s.st, 1, userid.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s.st) != SQLITE_DONE) return fail("approve");
    found = sqlite3_changes(db_) > 0;
    return true;
}

bool BanDb::pending(std::vector<std::string> &out) {
    out.clear();
    Stmt s;
    if (!db_ || sqlite3_prepare_v2(db_, "SELECT userid FROM pending ORDER BY made", -1, &s.st,
                                   nullptr) != SQLITE_OK)
        return fail("read pending");
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(s.st, 0)));
    return rc == SQLITE_DONE || fail("read pending");
}

// Stores the address, then trims the user's rows to the newest. With keep at 3, addresses seen at
// 10, 20 and 30 and a new one at 40 lose the one from 10; a known address just gets a new time.
bool BanDb::seen(const std::string &userid, const std::string &addr, int64_t now) {
    Stmt a, b;
    // Both statements are prepared before either runs, so a failure here leaves the table as it
    // was.
    if (!db_ ||
        sqlite3_prepare_v2(db_,
                           "INSERT OR REPLACE INTO callers(userid, addr, at) VALUES(?1, ?2, ?3)",
                           -1, &a.st, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "DELETE FROM callers WHERE userid = ?1 AND addr NOT IN (SELECT addr "
                           "FROM callers WHERE userid = ?1 ORDER BY at DESC, rowid DESC LIMIT ?2)",
                           -1, &b.st, nullptr) != SQLITE_OK)
        return fail("record caller");
    sqlite3_bind_text(a.st, 1, userid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(a.st, 2, addr.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(a.st, 3, now);
    sqlite3_bind_text(b.st, 1, userid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(b.st, 2, keep);
    // The order matters: the new row must be in place to be counted among those kept.
    return (sqlite3_step(a.st) == SQLITE_DONE && sqlite3_step(b.st) == SQLITE_DONE) ||
           fail("record caller");
}

bool BanDb::lastaddrs(const std::string &userid, std::vector<std::string> &out) {
    out.clear();
    Stmt s;
    // Replacing a row gives it a new rowid, which puts the later of two addresses seen in the same
    // second first.
    if (!db_ || sqlite3_prepare_v2(db_,
                                   "SELECT addr FROM callers WHERE userid = ?1 "
                                   "ORDER BY at DESC, rowid DESC",
                                   -1, &s.st, nullptr) != SQLITE_OK)
        return fail("read callers");
    sqlite3_bind_text(s.st, 1, userid.c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(s.st, 0)));
    return rc == SQLITE_DONE || fail("read callers");
}

} // namespace kx
