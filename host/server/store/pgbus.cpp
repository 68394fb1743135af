// The hosts' bus on PostgreSQL: a thread that sleeps in poll() on its
// connection's socket and a wake-up pipe, stores the lines queued for it in
// one transaction under a lock (so that numbers are committed in order and a
// reader that saw line n has seen every line before it), reads the lines
// after the last it read when told (LISTEN) or once a second, renews the
// host's lease and reads who is on line elsewhere.
#include "host/server/store/pgbus.h"

#include <event2/event.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "host/server/store/postgres.h"

namespace kx {

namespace {

struct Res {
    PGresult *r;
    explicit Res(PGresult *p) : r(p) {}
    ~Res() { PQclear(r); }
    bool ok() const {
        ExecStatusType s = PQresultStatus(r);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
    int rows() const { return PQntuples(r); }
    std::string at(int row, int col) const { return PQgetvalue(r, row, col); }
    int64_t num(int row, int col) const { return std::strtoll(PQgetvalue(r, row, col), nullptr, 10); }
};

Res q(pg_conn *c, const char *sql, std::vector<std::string> params = {}) {
    std::vector<const char *> v;
    for (const std::string &p : params) v.push_back(p.c_str());
    return Res(PQexecParams(c, sql, static_cast<int>(v.size()), nullptr, v.data(), nullptr,
                            nullptr, 0));
}

std::string why(pg_conn *c, const std::string &taken = "") {
    if (!taken.empty()) return taken;
    std::string s = c ? PQerrorMessage(c) : "no connection";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

} // namespace

bool PgBus::start(const std::string &conninfo, const std::string &host, BusFn fn,
                  std::string &err) {
    stop();
    conninfo_ = conninfo;
    host_ = host;
    fn_ = fn;
    // Names this run's lines, so that a batch stored twice (its commit's
    // answer lost with the connection) is stored once.
    src_ = std::to_string(getpid()) + "." +
           std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    count_ = 0;
    if (!connect()) {
        err = why(conn_, taken_);
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
        return false;
    }
    Res r = q(conn_, "SELECT coalesce(max(n), 0) FROM lines");
    if (!r.ok()) {
        err = why(conn_);
        PQfinish(conn_);
        conn_ = nullptr;
        return false;
    }
    last_ = r.num(0, 0);
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) < 0 || pipe2(ready_, O_NONBLOCK | O_CLOEXEC) < 0) {
        err = "cannot make a pipe";
        stop();
        return false;
    }
    stopping_ = false;
    down_ = false;
    nextbeat_ = nextprune_ = std::chrono::steady_clock::now();
    try {
        thread_ = std::thread(&PgBus::work, this);
    } catch (const std::system_error &) {
        err = "cannot start the hosts' thread";
        stop();
        return false;
    }
    return true;
}

bool PgBus::attach(event_base *base) {
    if (!thread_.joinable() || ev_ || !base) return false;
    ev_ = event_new(base, ready_[0], EV_READ | EV_PERSIST, readycb, this);
    if (ev_ && event_add(ev_, nullptr) == 0) return true;
    if (ev_) event_free(ev_);
    ev_ = nullptr;
    return false;
}

bool PgBus::post(BusLine l) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!thread_.joinable() || stopping_ || out_.size() >= maxqueue) return false;
        out_.push_back(std::move(l));
    }
    char b = 1;
    ssize_t k = write(wake_[1], &b, 1);
    (void)k;
    return true;
}

void PgBus::stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopping_ = true;
    }
    if (wake_[1] >= 0) {
        char b = 1;
        ssize_t k = write(wake_[1], &b, 1);
        (void)k;
    }
    if (thread_.joinable()) thread_.join();
    if (ev_) event_free(ev_);
    ev_ = nullptr;
    for (int *p : {wake_, ready_})
        for (int i = 0; i < 2; i++) {
            if (p[i] >= 0) close(p[i]);
            p[i] = -1;
        }
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    out_.clear();
    notes_.clear();
}

void PgBus::note(BusNote n) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        notes_.push_back(std::move(n));
    }
    char b = 1;
    ssize_t k = write(ready_[1], &b, 1); // a full pipe already holds a wake-up
    (void)k;
}

void PgBus::readycb(int fd, short, void *arg) {
    char scrap[64];
    while (read(fd, scrap, sizeof scrap) > 0) {
    }
    PgBus *b = static_cast<PgBus *>(arg);
    std::deque<BusNote> ready;
    {
        std::lock_guard<std::mutex> lk(b->mu_);
        ready.swap(b->notes_);
    }
    for (BusNote &n : ready)
        if (b->fn_) b->fn_(std::move(n));
}

bool PgBus::connect() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return true;
    if (conn_) PQfinish(conn_);
    conn_ = pg_connect(conninfo_);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return false;
    PQsetNoticeProcessor(conn_, [](void *, const char *) {}, nullptr);
    // This connection holds the host's id while it lives: made again after
    // a cut, it takes the id again unless another host has it by then.
    Res id = q(conn_, "SELECT pg_try_advisory_lock(hashtext('kxserver host'), hashtext($1))",
               {host_});
    if (!id.ok()) return false;
    if (id.at(0, 0) != "t") {
        taken_ = "another running host has the id " + host_;
        return false;
    }
    taken_.clear();
    Res r = q(conn_, "LISTEN kx_lines");
    return r.ok();
}

// A text[] parameter in PostgreSQL's array syntax.
static std::string textarray(const std::vector<std::string> &v) {
    std::string a = "{";
    for (size_t i = 0; i < v.size(); i++) {
        if (i) a += ',';
        a += '"';
        for (char ch : v[i]) {
            if (ch == '"' || ch == '\\') a += '\\';
            a += ch;
        }
        a += '"';
    }
    return a + "}";
}

// The batch in one statement (one round trip, its own transaction), under a
// lock every host takes to store lines: numbers are given and committed in
// one order, so a reader that has line n has every line before it.  The
// lock is taken (the join with lk) before any row reaches the insert.
bool PgBus::store(std::vector<BusLine> &batch) {
    if (batch.empty()) return true;
    std::vector<std::string> src, kind, sender, target, body;
    for (size_t i = 0; i < batch.size(); i++) {
        src.push_back(src_ + "." + std::to_string(count_ + i));
        kind.push_back(batch[i].kind);
        sender.push_back(batch[i].sender);
        target.push_back(batch[i].target);
        body.push_back(batch[i].body);
    }
    Res r = q(conn_,
              "WITH lk AS (SELECT pg_advisory_xact_lock(hashtext('kxserver lines'))), "
              "ins AS (INSERT INTO lines(host, src, kind, sender, target, body) "
              "SELECT $1, u.s, u.k, u.se, u.t, u.b FROM lk, "
              "unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[]) "
              "WITH ORDINALITY AS u(s, k, se, t, b, o) ORDER BY u.o "
              "ON CONFLICT (host, src) DO NOTHING RETURNING 1) "
              "SELECT pg_notify('kx_lines', ''), (SELECT count(*) FROM ins)",
              {host_, textarray(src), textarray(kind), textarray(sender), textarray(target),
               textarray(body)});
    if (!r.ok()) return false;
    count_ += batch.size();
    batch.clear();
    return true;
}

// The lines after the last one read, in order; this host's own are skipped
// (their senders' host delivered them itself).
bool PgBus::fetch() {
    for (int round = 0; round < 100; round++) {
        Res r = q(conn_,
                  "SELECT n, host, kind, sender, target, body FROM lines WHERE n > $1 "
                  "ORDER BY n LIMIT 1000",
                  {std::to_string(last_)});
        if (!r.ok()) return false;
        if (r.rows() == 0) return true;
        BusNote n;
        n.kind = BusNote::lines;
        for (int i = 0; i < r.rows(); i++) {
            last_ = r.num(i, 0);
            if (r.at(i, 1) == host_) continue;
            BusLine l;
            l.n = last_;
            l.host = r.at(i, 1);
            l.kind = r.at(i, 2);
            l.sender = r.at(i, 3);
            l.target = r.at(i, 4);
            l.body = r.at(i, 5);
            n.got.push_back(std::move(l));
        }
        if (!n.got.empty()) note(std::move(n));
        if (r.rows() < 1000) return true;
    }
    return true;
}

// The lease, and who is on line at the other live hosts.
bool PgBus::renew() {
    if (!q(conn_, "BEGIN").ok()) return false;
    Res old = q(conn_, "SELECT alive_until < now() FROM hosts WHERE id = $1 FOR UPDATE", {host_});
    bool ok = old.ok() &&
              q(conn_,
                "INSERT INTO hosts(id, alive_until) VALUES($1, now() + make_interval(secs => $2)) "
                "ON CONFLICT (id) DO UPDATE SET alive_until = excluded.alive_until",
                {host_, std::to_string(PgStore::lease_s)})
                  .ok();
    bool lapsed = ok && (old.rows() == 0 || old.at(0, 0) == "t");
    BusNote held;
    if (ok && lapsed) {
        Res h = q(conn_, "SELECT key FROM online WHERE host = $1", {host_});
        ok = h.ok();
        held.kind = BusNote::lapsed;
        for (int i = 0; ok && i < h.rows(); i++) held.held.push_back(h.at(i, 0));
    }
    ok = ok && q(conn_, "COMMIT").ok();
    if (!ok) {
        if (PQstatus(conn_) == CONNECTION_OK) q(conn_, "ROLLBACK");
        return false;
    }
    if (lapsed) note(std::move(held));
    Res w = q(conn_,
              "SELECT o.userid, o.host, o.since, o.tele FROM online o JOIN hosts h "
              "ON h.id = o.host AND h.alive_until > now() WHERE o.host <> $1 "
              "ORDER BY lower(o.userid)",
              {host_});
    if (!w.ok()) return false;
    BusNote n;
    n.kind = BusNote::users;
    for (int i = 0; i < w.rows(); i++) {
        RemoteUser u;
        u.userid = w.at(i, 0);
        u.host = w.at(i, 1);
        u.since = w.num(i, 2);
        u.tele = w.at(i, 3) == "t";
        n.who.push_back(std::move(u));
    }
    note(std::move(n));
    return true;
}

void PgBus::work() {
    using clock = std::chrono::steady_clock;
    std::vector<BusLine> batch; // taken from out_, not yet stored
    auto nextread = clock::now();
    for (;;) {
        auto now = clock::now();
        bool up = conn_ && PQstatus(conn_) == CONNECTION_OK;
        // Asleep until a line is queued, a notice comes, or the next beat.
        auto until = std::min(nextbeat_, nextread);
        if (!up) until = std::min(until, retry_);
        int ms = static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()));
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {up ? PQsocket(conn_) : -1, POLLIN, 0}};
        ::poll(p, 2, std::min(ms, 1000));
        char scrap[64];
        while (read(wake_[0], scrap, sizeof scrap) > 0) {
        }
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (stopping_) break;
            while (!out_.empty() && batch.size() < 1000) {
                batch.push_back(std::move(out_.front()));
                out_.pop_front();
            }
        }
        now = clock::now();
        if (!up) {
            if (now < retry_) continue;
            retry_ = now + std::chrono::milliseconds(500);
            if (!connect()) {
                if (!down_) {
                    BusNote n;
                    n.kind = BusNote::down;
                    n.why = why(conn_, taken_);
                    note(std::move(n));
                    down_ = true;
                }
                if (conn_) PQfinish(conn_);
                conn_ = nullptr;
                continue;
            }
            nextbeat_ = nextread = now; // catch up at once
        }
        bool told = false;
        if (p[1].revents) {
            PQconsumeInput(conn_);
            while (PGnotify *nt = PQnotifies(conn_)) {
                told = true;
                PQfreemem(nt);
            }
        }
        // A connection the server closed shows as readable: down at once.
        bool ok = PQstatus(conn_) == CONNECTION_OK && store(batch);
        if (ok && (told || now >= nextread)) {
            ok = fetch();
            nextread = now + std::chrono::seconds(1);
        }
        if (ok && now >= nextbeat_) {
            ok = renew();
            nextbeat_ = now + beat;
        }
        if (ok && now >= nextprune_) {
            ok = q(conn_, "DELETE FROM lines WHERE at < now() - make_interval(secs => $1) "
                          "AND n < (SELECT max(n) FROM lines)",
                   {std::to_string(keep_s)})
                     .ok();
            nextprune_ = now + std::chrono::seconds(60);
        }
        if (ok && down_) {
            down_ = false;
            BusNote n;
            n.kind = BusNote::up;
            note(std::move(n));
        }
        if (!ok && PQstatus(conn_) != CONNECTION_OK) {
            if (!down_) {
                BusNote n;
                n.kind = BusNote::down;
                n.why = why(conn_);
                note(std::move(n));
                down_ = true;
            }
            PQfinish(conn_);
            conn_ = nullptr;
            retry_ = now + std::chrono::milliseconds(500);
        }
    }
    // Lines not stored go with the process.
}

} // namespace kx
