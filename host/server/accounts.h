// User accounts of kxserver in an embedded SQLite database: User-IDs, password
// hashes (crypt(3) yescrypt), keys, credits and times; and the credit arithmetic.
#ifndef HOST_ACCOUNTS_H
#define HOST_ACCOUNTS_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct crypt_data;

namespace kx {

struct Account {
    std::string userid; // as chosen at sign-up; unique without regard to case
    std::string keys;   // blank-separated key names
    int64_t credits = 0;
    int64_t created = 0; // seconds since the epoch
    int64_t laston = 0;  // last log-on or log-off, seconds since the epoch; 0 never
    bool locked = false; // the sysop has locked it: log-on is refused
};

// One credit change the host server keeps until it is stored: seq numbers
// every charge ever made, in order (the database remembers the last one it
// stored, so a charge is never stored twice); delta is added to the balance.
struct Charge {
    int64_t seq = 0;
    std::string userid;
    int64_t delta = 0;
    int64_t made = 0;  // when it was made, seconds since the epoch
    std::string text;  // what it is for, as its audit line begins
};

// What storing one charge did.
struct Applied {
    int64_t seq = 0;
    bool found = false;   // false: no such account (deleted); nothing stored
    bool already = false; // stored before (by an earlier run); nothing done now
    int64_t balance = 0;  // the balance after it, when found and not already
};

enum class DbResult {
    ok,
    exists,   // create: the User-ID is taken
    notfound, // no such account
    denied,   // verify: wrong password
    error,    // the database failed; error() says why
};

// Letters and digits only, 3 to 20 of them.
bool valid_userid(std::string_view id);
// One key name: 1 to 31 letters, digits, '-' or '_'.
bool valid_key(std::string_view key);
// Blank-separated key names, each valid_key, at most 32 of them; "" is none.
bool valid_keys(std::string_view keys);

// Credits that traffic of amount bytes costs at rate credits per 1000 bytes,
// truncated toward zero; either may be negative.  Cannot overflow.
int64_t traffic_credits(int32_t amount, int32_t rate);
// a + b, held at the int64_t limits instead of overflowing.
int64_t sat_add(int64_t a, int64_t b);

// Password hashes, safe on any thread: cd is the caller's scratch, wiped
// after use.  Each takes about 45 ms (yescrypt at its default cost).
// A new salted hash of password in out; false when none can be made.
bool make_hash(const char *password, std::string &out, crypt_data &cd);
// True when password is the one stored was made from.
bool hash_matches(const char *password, const std::string &stored, crypt_data &cd);

// One open database.  Every method reports failure by its result; after an
// error, error() holds the database's message.  Single-threaded use: the
// hashing may run elsewhere (stored_hash, create_hashed).
class Accounts {
  public:
    Accounts();
    ~Accounts();
    Accounts(const Accounts &) = delete;
    Accounts &operator=(const Accounts &) = delete;

    // Opens (creating on first use) the database at path; false on failure.
    bool open(const std::string &path);
    void close();
    bool is_open() const { return db_ != nullptr; }

    // A new account with the password's hash; exists when the User-ID is taken
    // in any case.  The User-ID must be valid_userid().  Hashes on this thread.
    DbResult create(std::string_view userid, std::string_view password, std::string_view keys,
                    int64_t credits, int64_t now);
    // Checks the password; on ok, out holds the account.  Takes about as long
    // for an unknown User-ID (notfound) as for a wrong password (denied).
    // Hashes on this thread.
    DbResult verify(std::string_view userid, std::string_view password, Account &out);
    DbResult find(std::string_view userid, Account &out);
    // The two halves of verify, for a check that runs on another thread:
    // the hash to check the password against; on notfound, a dummy hash, so
    // that checking it takes as long as for a known User-ID.
    DbResult stored_hash(std::string_view userid, std::string &hash);
    // create with a hash from make_hash.
    DbResult create_hashed(std::string_view userid, const std::string &hash, std::string_view keys,
                           int64_t credits, int64_t now);
    // Adds delta to the credits (held at the int64_t limits); credits gets the
    // new balance.
    DbResult add_credits(std::string_view userid, int64_t delta, int64_t &credits);
    // Records the time of the last log-on or log-off.
    DbResult touch(std::string_view userid, int64_t now);
    // Stores the charges, in the order given (seq ascending), in one
    // transaction: all or none.  Charges at or below the last seq stored are
    // skipped (already), so that replaying a journal is safe.
    DbResult apply(const std::vector<Charge> &charges, std::vector<Applied> &out);
    // The seq of the last charge stored; 0 before the first.
    DbResult last_charge(int64_t &seq);
    // How long a call waits for another connection's write lock (default 2 s).
    void busy_timeout(int ms);

    // ---- Administration (the sysop's tool); each change is one transaction ----
    // Every account, ordered by User-ID without regard to case.
    DbResult list(std::vector<Account> &out);
    // A new password hash (from make_hash) for the account.
    DbResult set_hash(std::string_view userid, const std::string &hash);
    DbResult set_credits(std::string_view userid, int64_t credits);
    // keys must be valid_keys().
    DbResult set_keys(std::string_view userid, std::string_view keys);
    DbResult set_locked(std::string_view userid, bool locked);
    DbResult remove(std::string_view userid);
    // A consistent copy of the whole database into the file dest (replaced
    // when it exists, owner-only), taken while other connections go on
    // reading and writing; the copy stands alone (no write-ahead log).
    DbResult backup(const std::string &dest);

    const std::string &error() const { return err_; }

  private:
    bool prepare();
    bool exec(const char *sql);
    void rollback();
    bool hash(std::string_view password, std::string &out);
    bool matches(std::string_view password, const std::string &stored);
    DbResult fail(const char *what);
    DbResult read(sqlite3_stmt *st, Account &out);
    bool upgrade(int from);
    // Runs sql, an UPDATE or DELETE of one account, with ?1 the User-ID and
    // ?2 (when sql has it) text or else num; notfound when no row matched.
    DbResult change(const char *sql, std::string_view userid, const std::string *text,
                    int64_t num);

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *find_ = nullptr, *insert_ = nullptr, *credits_ = nullptr, *touch_ = nullptr,
                 *lastq_ = nullptr, *setq_ = nullptr;
    std::unique_ptr<crypt_data> cd_;
    std::string dummy_; // hash checked for unknown User-IDs
    std::string err_;
};

} // namespace kx

#endif
