// Address bans and automatic blocks: networks in text, and their table in the
// accounts database, shared by the server (which keeps the table in memory
// and refuses calls at accept) and kxctl (which edits it while the server is
// stopped).
#ifndef HOST_BANS_H
#define HOST_BANS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kx {

// An IPv4 network: addr in host byte order with the bits past prefix clear.
struct Net {
    uint32_t addr = 0;
    int prefix = 32;
    bool operator==(const Net &o) const { return addr == o.addr && prefix == o.prefix; }
};
// "a.b.c.d" or "a.b.c.d/N" (0 to 32); host bits past the prefix must be 0.
bool parse_net(std::string_view text, Net &out);
std::string net_text(const Net &n);
uint32_t net_mask(int prefix);
inline bool net_has(const Net &n, uint32_t ip) {
    return (ip & net_mask(n.prefix)) == n.addr;
}
// "1.2.3.4 10.0.0.0/8": blank-separated networks; false when one is not.
bool parse_nets(std::string_view text, std::vector<Net> &out, std::string &bad);

// What a ban refuses.
enum class BanScope : int {
    calls = 0,  // every call from the network, at accept
    signup = 1, // sign-up (NEW) only: the addresses of a locked user
};

struct Ban {
    Net net;
    int64_t until = 0; // seconds since the epoch; 0: until lifted
    int64_t made = 0;
    bool automatic = false; // a block the server made (guessing, penalties)
    BanScope scope = BanScope::calls;
    std::string cause; // the sysop's reason, or what made the block
    std::string by;    // the operating-system user who set it; "" for blocks
};
// "30" seconds, "30s", "15m", "2h", "7d", "1w"; "forever" is 0 (until lifted).
// -1 when not a duration, or beyond ten years.
int64_t parse_duration(std::string_view text);

// The tables of the front door in SQLite: bans, sign-ups held for
// approval, the addresses users log on from.  The SQLite store (store/)
// creates them with its own and reaches them through a BanDb that borrows
// its connection.
extern const char *const bantables[];
extern const size_t nbantables;

class BanDb {
  public:
    BanDb() = default;
    ~BanDb();
    BanDb(const BanDb &) = delete;
    BanDb &operator=(const BanDb &) = delete;
    // Works on db, a connection someone else opens and closes.
    void borrow(sqlite3 *db);
    void close();
    // Every ban whose time has not run out at now.
    bool load(int64_t now, std::vector<Ban> &out);
    // Stores b, replacing the ban of the same network and scope.
    bool put(const Ban &b);
    // Removes the ban of the network and scope; found tells whether one was.
    bool remove(const Net &n, BanScope scope, bool &found);
    // Removes every ban whose time ran out before now.
    bool purge(int64_t now);

    // Accounts that signed up while sign-up was held for approval.
    bool pend(const std::string &userid, int64_t now);
    bool unpend(const std::string &userid, bool &found);
    bool pending(std::vector<std::string> &out);
    // The addresses a user logged on from: the last `keep` are kept.
    static constexpr int keep = 3;
    bool seen(const std::string &userid, const std::string &addr, int64_t now);
    // Most recent first.
    bool lastaddrs(const std::string &userid, std::vector<std::string> &out);
    const std::string &error() const { return err_; }

  private:
    bool fail(const char *what);
    sqlite3 *db_ = nullptr;
    std::string err_;
};

} // namespace kx

#endif
