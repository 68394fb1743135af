// What every store shares: User-ID and key rules, the credit arithmetic, the
// yescrypt password hashes, and log-on checks built on each store's reads.
#include "host/server/store/store.h"

#include "host/server/store/sqlite.h"

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace kx {

namespace {

// Compares two hashes in time that depends only on their lengths.
bool same_hash(const char *a, size_t na, const char *b, size_t nb) {
    if (na != nb) return false;
    // Differences pile up in diff with no early exit, so a mismatch in the first byte costs as
    // much as one in the last.
    unsigned char diff = 0;
    for (size_t i = 0; i < na; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

bool valid_userid(std::string_view id) {
    if (id.size() < 3 || id.size() > 20) return false;
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > 31) return false;
    for (char c : key)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

bool valid_keys(std::string_view keys) {
    int n = 0;
    // Each pass drops leading blanks, then takes one name off the front. Only ' ' separates, so a
    // tab lands inside a name and valid_key refuses it; text of blanks alone passes as no keys.
    while (!keys.empty()) {
        size_t b = keys.find_first_not_of(' ');
        if (b == std::string_view::npos) break;
        keys.remove_prefix(b);
        size_t e = std::min(keys.find(' '), keys.size());
        // n counts a name only once it is valid, repeats included: the 32nd passes, the 33rd
        // fails.
        if (!valid_key(keys.substr(0, e)) || ++n > 32) return false;
        keys.remove_prefix(e);
    }
    return true;
}

std::string normal_keys(std::string_view keys) {
    std::string norm;
    size_t i = 0;
    // i rests on a blank or at the end after each name, and a search from the end gives npos,
    // which stops the loop. "  A  B " becomes "A B"; order and repeats stay, and nothing is
    // validated.
    while ((i = keys.find_first_not_of(' ', i)) != std::string_view::npos) {
        size_t e = std::min(keys.find(' ', i), keys.size());
        if (!norm.empty()) norm += ' ';
        norm.append(keys.substr(i, e - i));
        i = e;
    }
    return norm;
}

int64_t traffic_credits(int32_t amount, int32_t rate) {
    // |amount * rate| < 2^62: the product fits, and division truncates toward zero.
    return static_cast<int64_t>(amount) * static_cast<int64_t>(rate) / 1000;
}

int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    // A sum overflows only when both terms have the same sign, so the sign of b alone picks the
    // limit.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool make_hash(const char *password, std::string &out, crypt_data &cd) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, the library draws the salt from the system; count 0 selects
    // the default cost.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) return false;
    std::memset(&cd, 0, sizeof cd);
    const char *h = crypt_rn(password, salt, &cd, sizeof cd);
    bool ok = h && h[0] != '*';
    // h points into cd, so it is copied before the wipe below; out stays as it was on failure.
    if (ok) out = h;
    explicit_bzero(&cd, sizeof cd);
    return ok;
}

bool hash_matches(const char *password, const std::string &stored, crypt_data &cd) {
    std::memset(&cd, 0, sizeof cd);
    // The stored hash serves as the setting: it carries method, cost and salt, so the right
    // password reproduces the whole string.
    const char *h = crypt_rn(password, stored.c_str(), &cd, sizeof cd);
    bool ok = h && h[0] != '*' && same_hash(h, std::strlen(h), stored.data(), stored.size());
    explicit_bzero(&cd, sizeof cd);
    return ok;
}

Store::Store() : cd_(std::make_unique<crypt_data>()) {}

// Defined here because unique_ptr needs the complete crypt_data to delete it, and the header only
// declares that type.
Store::~Store() = default;

namespace {
bool nobans(std::string &err) {
    err = "this store keeps no bans (they stay in the data directory's SQLite file)";
    return false;
}
} // namespace

bool Store::ban_load(int64_t, std::vector<Ban> &) {
    return nobans(err_);
}
bool Store::ban_put(const Ban &) {
    return nobans(err_);
}
bool Store::ban_remove(const Net &, BanScope, bool &) {
    return nobans(err_);
}
bool Store::ban_purge(int64_t) {
    return nobans(err_);
}
bool Store::pend(const std::string &, int64_t) {
    return nobans(err_);
}
bool Store::unpend(const std::string &, bool &) {
    return nobans(err_);
}
bool Store::pending(std::vector<std::string> &) {
    return nobans(err_);
}
bool Store::seen(const std::string &, const std::string &, int64_t) {
    return nobans(err_);
}
bool Store::lastaddrs(const std::string &, std::vector<std::string> &) {
    return nobans(err_);
}

bool Store::hash(std::string_view password, std::string &out) {
    std::string pw(password); // crypt wants a NUL-terminated phrase
    // cd_ is shared by hash and matches, so one store can run only one of them at a time.
    bool ok = make_hash(pw.c_str(), out, *cd_);
    explicit_bzero(pw.data(), pw.size());
    return ok;
}

bool Store::matches(std::string_view password, const std::string &stored) {
    std::string pw(password);
    bool ok = hash_matches(pw.c_str(), stored, *cd_);
    explicit_bzero(pw.data(), pw.size());
    return ok;
}

bool Store::make_dummy() {
    if (!dummy_.empty()) return true;
    // hash fills dummy_ only on success, so after a failure it is still empty and the next call
    // tries again.
    if (hash("not a password", dummy_)) return true;
    err_ = "cannot make a password hash";
    return false;
}

DbResult Store::create(std::string_view userid, std::string_view password, std::string_view keys,
                       int64_t credits, int64_t now) {
    if (!is_open()) {
        err_ = "database not open";
        return DbResult::error;
    }
    if (!valid_userid(userid)) {
        err_ = "invalid User-ID";
        return DbResult::error;
    }
    std::string h;
    if (!hash(password, h)) {
        err_ = "cannot make a password hash";
        return DbResult::error;
    }
    return create_hashed(userid, h, keys, credits, now);
}

DbResult Store::verify(std::string_view userid, std::string_view password, Account &out) {
    std::string stored;
    DbResult res = stored_hash(userid, stored);
    if (res == DbResult::error) return res;
    // Runs for notfound too, against the dummy hash, and only then is notfound returned; returning
    // earlier would let the reply time tell which User-IDs exist.
    bool ok = matches(password, stored);
    if (res == DbResult::notfound) return res;
    if (!ok) return DbResult::denied;
    // A second read, whose own result is returned. A locked account is not refused here; the
    // caller has to look at out.
    return find(userid, out);
}

DbResult Store::claim(std::string_view, int, int64_t, std::string &) {
    return DbResult::ok;
}

DbResult Store::release(std::string_view, int) {
    return DbResult::ok;
}

DbResult Store::place(std::string_view, int, bool) {
    return DbResult::ok;
}

AnyStore::AnyStore() : in_(std::make_unique<SqliteStore>()) {}

AnyStore::~AnyStore() = default;

void AnyStore::choose(std::unique_ptr<Store> s) {
    // in_ must never be null, since every forwarding method dereferences it unchecked.
    if (!s) return;
    in_->close();
    // Destroys the old store, so a reference taken from chosen() before this is dead. The new one
    // is not opened here.
    in_ = std::move(s);
}

} // namespace kx
