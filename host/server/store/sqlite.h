// The embedded store: accounts and the ledger in one SQLite file in the data
// directory, for a single box.
#ifndef HOST_STORE_SQLITE_H
#define HOST_STORE_SQLITE_H

#include "host/server/store/store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kx {

class SqliteStore final : public Store {
  public:
    SqliteStore() = default;
    ~SqliteStore() override;

    // where is the database file, created on first use.
    bool open(const std::string &where) override;
    void close() override;
    bool is_open() const override { return db_ != nullptr; }

    DbResult find(std::string_view userid, Account &out) override;
    DbResult stored_hash(std::string_view userid, std::string &hash) override;
    DbResult create_hashed(std::string_view userid, const std::string &hash, std::string_view keys,
                           int64_t credits, int64_t now) override;
    DbResult add_credits(std::string_view userid, int64_t delta, int64_t &credits) override;
    DbResult touch(std::string_view userid, int64_t now) override;
    DbResult apply(const std::vector<Charge> &charges, std::vector<Applied> &out) override;
    DbResult last_charge(int64_t &seq) override;
    // How long a call waits for another connection's write lock (default 2 s).
    void busy_timeout(int ms) override;

    DbResult list(std::vector<Account> &out) override;
    DbResult set_hash(std::string_view userid, const std::string &hash) override;
    DbResult set_credits(std::string_view userid, int64_t credits) override;
    DbResult swap_credits(std::string_view userid, int64_t credits, int64_t &was) override;
    DbResult set_keys(std::string_view userid, std::string_view keys) override;
    DbResult set_locked(std::string_view userid, bool locked) override;
    DbResult remove(std::string_view userid) override;
    // The copy stands alone (no write-ahead log).
    DbResult backup(const std::string &dest) override;

    bool ban_load(int64_t now, std::vector<Ban> &out) override;
    bool ban_put(const Ban &b) override;
    bool ban_remove(const Net &n, BanScope scope, bool &found) override;
    bool ban_purge(int64_t now) override;
    bool pend(const std::string &userid, int64_t now) override;
    bool unpend(const std::string &userid, bool &found) override;
    bool pending(std::vector<std::string> &out) override;
    bool seen(const std::string &userid, const std::string &addr, int64_t now) override;
    bool lastaddrs(const std::string &userid, std::vector<std::string> &out) override;

  private:
    bool makenew(const std::string &path);
    bool prepare();
    bool exec(const char *sql);
    void rollback();
    DbResult fail(const char *what);
    DbResult read(sqlite3_stmt *st, Account &out);
    bool upgrade(int from);
    // Runs sql, an UPDATE or DELETE of one account, with ?1 the User-ID and
    // ?2 (when sql has it) text or else num; notfound when no row matched.
    DbResult change(const char *sql, std::string_view userid, const std::string *text,
                    int64_t num);

    sqlite3 *db_ = nullptr;
    BanDb bans_; // the front door's tables, on db_
    bool banned(bool ok);
    sqlite3_stmt *find_ = nullptr, *insert_ = nullptr, *credits_ = nullptr, *touch_ = nullptr,
                 *lastq_ = nullptr, *setq_ = nullptr;
};

} // namespace kx

#endif
