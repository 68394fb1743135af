// The accounts' storage seam: accounts, keys, credits and the ledger of
// charges behind one interface, with an embedded SQLite implementation (one
// box) and a PostgreSQL one (several hosts).  The server's accounts thread
// and the sysop's tool are its only callers; the event loop never is.
#ifndef HOST_STORE_H
#define HOST_STORE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/server/bans.h"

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
// valid_keys() text with one blank between names and none around them.
std::string normal_keys(std::string_view keys);

// Credits that traffic of amount bytes costs at rate credits per 1000 bytes,
// truncated toward zero; either may be negative.  Cannot overflow.
int64_t traffic_credits(int32_t amount, int32_t rate);
// The most credits a sysop gives or sets at once (and new_credits at most);
// balances themselves are held only at the int64_t limits.
constexpr int64_t max_credits = 2000000000;

// a + b, held at the int64_t limits instead of overflowing.
int64_t sat_add(int64_t a, int64_t b);

// Password hashes, safe on any thread: cd is the caller's scratch, wiped
// after use.  Each takes about 45 ms (yescrypt at its default cost).
// A new salted hash of password in out; false when none can be made.
bool make_hash(const char *password, std::string &out, crypt_data &cd);
// True when password is the one stored was made from.
bool hash_matches(const char *password, const std::string &stored, crypt_data &cd);

// One open store.  Every method reports failure by its result; after an
// error, error() holds the database's message.  Single-threaded use: the
// hashing may run elsewhere (stored_hash, create_hashed).
class Store {
  public:
    Store();
    virtual ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Opens the store at where (a file for SQLite, a connection string for
    // PostgreSQL), creating or upgrading its schema; false on failure.
    virtual bool open(const std::string &where) = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;

    // A new account with the password's hash; exists when the User-ID is taken
    // in any case.  The User-ID must be valid_userid().  Hashes on this thread.
    virtual DbResult create(std::string_view userid, std::string_view password,
                            std::string_view keys, int64_t credits, int64_t now);
    // Checks the password; on ok, out holds the account.  Takes about as long
    // for an unknown User-ID (notfound) as for a wrong password (denied).
    // Hashes on this thread.
    virtual DbResult verify(std::string_view userid, std::string_view password, Account &out);
    virtual DbResult find(std::string_view userid, Account &out) = 0;
    // The two halves of verify, for a check that runs on another thread:
    // the hash to check the password against; on notfound, a dummy hash, so
    // that checking it takes as long as for a known User-ID.
    virtual DbResult stored_hash(std::string_view userid, std::string &hash) = 0;
    // create with a hash from make_hash.
    virtual DbResult create_hashed(std::string_view userid, const std::string &hash,
                                   std::string_view keys, int64_t credits, int64_t now) = 0;
    // Adds delta to the credits (held at the int64_t limits); credits gets the
    // new balance.
    virtual DbResult add_credits(std::string_view userid, int64_t delta, int64_t &credits) = 0;
    // Records the time of the last log-on or log-off.
    virtual DbResult touch(std::string_view userid, int64_t now) = 0;
    // Stores the charges, in the order given (seq ascending), in one
    // transaction: all or none.  Charges at or below the last seq stored are
    // skipped (already), so that replaying a journal is safe.
    virtual DbResult apply(const std::vector<Charge> &charges, std::vector<Applied> &out) = 0;
    // The seq of the last charge stored; 0 before the first.
    virtual DbResult last_charge(int64_t &seq) = 0;
    // How long a call waits for another connection's lock.
    virtual void busy_timeout(int ms) = 0;

    // ---- Administration (the sysop's tool); each change is one transaction ----
    // Every account, ordered by User-ID without regard to case.
    virtual DbResult list(std::vector<Account> &out) = 0;
    // A new password hash (from make_hash) for the account.
    virtual DbResult set_hash(std::string_view userid, const std::string &hash) = 0;
    virtual DbResult set_credits(std::string_view userid, int64_t credits) = 0;
    // set_credits that also gives the balance it replaced, read in the same
    // transaction, so that the audit line of a sysop's change is exact.
    virtual DbResult swap_credits(std::string_view userid, int64_t credits, int64_t &was) = 0;
    // keys must be valid_keys().
    virtual DbResult set_keys(std::string_view userid, std::string_view keys) = 0;
    virtual DbResult set_locked(std::string_view userid, bool locked) = 0;
    virtual DbResult remove(std::string_view userid) = 0;
    // A consistent copy of the whole store into the file dest (replaced when
    // it exists, owner-only), taken while other connections go on.
    virtual DbResult backup(const std::string &dest) = 0;

    // ---- Users on line across hosts (the shared store; on one box every
    // user is this host's, and these do nothing) ----
    // Claims userid for a log-on on chan: exists, with holder the host that
    // has it, when a live host has it on line.
    virtual DbResult claim(std::string_view userid, int chan, int64_t now, std::string &holder);
    // The user on chan is no longer on line.
    virtual DbResult release(std::string_view userid, int chan);
    // The user on chan went into (true) or out of the teleconference.
    virtual DbResult place(std::string_view userid, int chan, bool tele);
    // True when several hosts share this store.
    virtual bool shared() const { return false; }

    // ---- The front door: bans and blocks, sign-ups held for approval, the
    // addresses users log on from (see bans.h).  False with error(); a store
    // that keeps none fails each.
    virtual bool ban_load(int64_t now, std::vector<Ban> &out);
    virtual bool ban_put(const Ban &b);
    virtual bool ban_remove(const Net &n, BanScope scope, bool &found);
    virtual bool ban_purge(int64_t now);
    virtual bool pend(const std::string &userid, int64_t now);
    virtual bool unpend(const std::string &userid, bool &found);
    virtual bool pending(std::vector<std::string> &out);
    virtual bool seen(const std::string &userid, const std::string &addr, int64_t now);
    // Most recent first, at most BanDb::keep.
    virtual bool lastaddrs(const std::string &userid, std::vector<std::string> &out);

    virtual const std::string &error() const { return err_; }
    // The last open failed because what is there is not this system's store
    // (another program's file, a newer schema) or is not this user's to use
    // (owner and permissions): a fault of the setup, which no retry mends.
    virtual bool foreign() const { return foreign_; }

  protected:
    // A hash to check passwords against for unknown User-IDs; made once.
    bool make_dummy();
    const std::string &dummy() const { return dummy_; }
    bool hash(std::string_view password, std::string &out);
    bool matches(std::string_view password, const std::string &stored);

    std::string err_;
    bool foreign_ = false;

  private:
    std::unique_ptr<crypt_data> cd_;
    std::string dummy_;
};

// The store the settings chose, forwarding every call to it: SQLite until
// choose() names another.
class AnyStore final : public Store {
  public:
    AnyStore();
    ~AnyStore() override;
    // From now on forwards to s (the store before is closed).
    void choose(std::unique_ptr<Store> s);
    Store &chosen() { return *in_; }

    bool open(const std::string &where) override { return in_->open(where); }
    void close() override { in_->close(); }
    bool is_open() const override { return in_->is_open(); }
    DbResult create(std::string_view userid, std::string_view password, std::string_view keys,
                    int64_t credits, int64_t now) override {
        return in_->create(userid, password, keys, credits, now);
    }
    DbResult verify(std::string_view userid, std::string_view password, Account &out) override {
        return in_->verify(userid, password, out);
    }
    DbResult find(std::string_view userid, Account &out) override {
        return in_->find(userid, out);
    }
    DbResult stored_hash(std::string_view userid, std::string &hash) override {
        return in_->stored_hash(userid, hash);
    }
    DbResult create_hashed(std::string_view userid, const std::string &hash, std::string_view keys,
                           int64_t credits, int64_t now) override {
        return in_->create_hashed(userid, hash, keys, credits, now);
    }
    DbResult add_credits(std::string_view userid, int64_t delta, int64_t &credits) override {
        return in_->add_credits(userid, delta, credits);
    }
    DbResult touch(std::string_view userid, int64_t now) override {
        return in_->touch(userid, now);
    }
    DbResult apply(const std::vector<Charge> &charges, std::vector<Applied> &out) override {
        return in_->apply(charges, out);
    }
    DbResult last_charge(int64_t &seq) override { return in_->last_charge(seq); }
    void busy_timeout(int ms) override { in_->busy_timeout(ms); }
    DbResult list(std::vector<Account> &out) override { return in_->list(out); }
    DbResult set_hash(std::string_view userid, const std::string &hash) override {
        return in_->set_hash(userid, hash);
    }
    DbResult set_credits(std::string_view userid, int64_t credits) override {
        return in_->set_credits(userid, credits);
    }
    DbResult swap_credits(std::string_view userid, int64_t credits, int64_t &was) override {
        return in_->swap_credits(userid, credits, was);
    }
    DbResult set_keys(std::string_view userid, std::string_view keys) override {
        return in_->set_keys(userid, keys);
    }
    DbResult set_locked(std::string_view userid, bool locked) override {
        return in_->set_locked(userid, locked);
    }
    DbResult remove(std::string_view userid) override { return in_->remove(userid); }
    DbResult backup(const std::string &dest) override { return in_->backup(dest); }
    DbResult claim(std::string_view userid, int chan, int64_t now, std::string &holder) override {
        return in_->claim(userid, chan, now, holder);
    }
    DbResult release(std::string_view userid, int chan) override {
        return in_->release(userid, chan);
    }
    DbResult place(std::string_view userid, int chan, bool tele) override {
        return in_->place(userid, chan, tele);
    }
    bool shared() const override { return in_->shared(); }
    bool ban_load(int64_t now, std::vector<Ban> &out) override { return in_->ban_load(now, out); }
    bool ban_put(const Ban &b) override { return in_->ban_put(b); }
    bool ban_remove(const Net &n, BanScope scope, bool &found) override {
        return in_->ban_remove(n, scope, found);
    }
    bool ban_purge(int64_t now) override { return in_->ban_purge(now); }
    bool pend(const std::string &userid, int64_t now) override { return in_->pend(userid, now); }
    bool unpend(const std::string &userid, bool &found) override {
        return in_->unpend(userid, found);
    }
    bool pending(std::vector<std::string> &out) override { return in_->pending(out); }
    bool seen(const std::string &userid, const std::string &addr, int64_t now) override {
        return in_->seen(userid, addr, now);
    }
    bool lastaddrs(const std::string &userid, std::vector<std::string> &out) override {
        return in_->lastaddrs(userid, out);
    }
    const std::string &error() const override { return in_->error(); }
    bool foreign() const override { return in_->foreign(); }

  private:
    std::unique_ptr<Store> in_;
};

} // namespace kx

#endif
