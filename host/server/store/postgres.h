// The shared store of several hosts: accounts and the ledger in PostgreSQL
// (libpq).  Each host names itself (host_id); its charges are kept in the
// ledger under (host, charge number), so a replay stores nothing twice.  A
// connection that breaks is made again at the next call.
#ifndef HOST_STORE_POSTGRES_H
#define HOST_STORE_POSTGRES_H

#include "host/server/store/store.h"

#include <initializer_list>

struct pg_conn;
struct pg_result;

namespace kx {

// Connects with conninfo; a connection string that names no connect_timeout
// gets one of 10 s, so that a database host that does not answer holds up
// the calling thread (and a stop) for no longer.
pg_conn *pg_connect(const std::string &conninfo);

class PgStore final : public Store {
  public:
    // host names this host in the ledger; "" for a tool that stores no charges.
    explicit PgStore(std::string host = "");
    ~PgStore() override;

    // where is a libpq connection string (keywords or a URI).
    bool open(const std::string &where) override;
    void close() override;
    bool is_open() const override { return conn_ != nullptr; }

    DbResult find(std::string_view userid, Account &out) override;
    DbResult stored_hash(std::string_view userid, std::string &hash) override;
    DbResult create_hashed(std::string_view userid, const std::string &hash, std::string_view keys,
                           int64_t credits, int64_t now) override;
    DbResult add_credits(std::string_view userid, int64_t delta, int64_t &credits) override;
    DbResult touch(std::string_view userid, int64_t now) override;
    DbResult apply(const std::vector<Charge> &charges, std::vector<Applied> &out) override;
    DbResult last_charge(int64_t &seq) override;
    void busy_timeout(int) override {}

    DbResult list(std::vector<Account> &out) override;
    DbResult set_hash(std::string_view userid, const std::string &hash) override;
    DbResult set_credits(std::string_view userid, int64_t credits) override;
    DbResult swap_credits(std::string_view userid, int64_t credits, int64_t &was) override;
    DbResult set_keys(std::string_view userid, std::string_view keys) override;
    DbResult set_locked(std::string_view userid, bool locked) override;
    DbResult remove(std::string_view userid) override;
    // Not on PostgreSQL, whose own tools (pg_dump) back it up.
    DbResult backup(const std::string &dest) override;

    // A log-on's claim: a user on line at a host whose lease has run out is
    // free again.
    DbResult claim(std::string_view userid, int chan, int64_t now, std::string &holder) override;
    DbResult release(std::string_view userid, int chan) override;
    DbResult place(std::string_view userid, int chan, bool tele) override;
    bool shared() const override { return true; }
    // At start: this host is alive (its lease begins), and the users an
    // earlier run of it left on line are on line no more.
    bool begin_host();
    // At a clean stop: this host's users are on line no more, its lease ends.
    bool end_host();
    // Seconds a host's lease lasts without renewal: a host that does not
    // renew it (dead, frozen, cut off) loses its users after this long.
    static constexpr int lease_s = 10;

    // Copies an account as it is, hash, times and lock included (migration);
    // exists when the User-ID is there already, which is left as it is.
    DbResult copy_in(const Account &a, const std::string &hash);
    // A transaction around several calls (migration): all or none.
    bool begin() { return exec("BEGIN"); }
    bool commit() { return exec("COMMIT"); }
    void rollback();
    const std::string &host() const { return host_; }

  private:
    struct Result; // owns one pg_result
    // The connection, made again when it broke; false with err_ when none.
    bool ready();
    bool schema();
    std::string notours();
    // Runs sql with text parameters; nullptr result on failure (err_ says).
    Result run(const char *sql, std::initializer_list<std::string_view> params);
    bool exec(const char *sql);
    DbResult fail(const char *what);
    DbResult one(const char *sql, std::initializer_list<std::string_view> params);

    pg_conn *conn_ = nullptr;
    std::string where_, host_;
    std::string last_state_; // SQLSTATE of the last failed statement
};

} // namespace kx

#endif
