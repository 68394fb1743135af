// The front door: what is decided about a call before the Telnet module sees
// it, from the address the TCP/IP service reports for it.
//
// Bans (the sysop's) and blocks (the server's own: guessing, penalties) share
// one table, looked up per prefix length in use; every change is stored in
// the database by a thread of its own, so the event loop never waits, and
// the table is read back at start.  A full table never drops a block in
// force: expired entries go first, then the automatic blocks of the new
// block's network are merged into one block of that network; when even that
// leaves no room the new entry is refused, loudly.
//
// Callers not yet logged on may hold at most prelogon_share percent of
// TNTMAX, prelogon_per_addr from one address and prelogon_per_net from one
// network block.  A call past the address or network bound is refused.  At
// the total bound the new call is taken and another caller is ended to make
// room (the rule is at server_gate), one from the largest crowd first: a
// stranger cannot keep a real caller out by holding lines, nor by calling
// again and again, and a refusal by chance would turn real callers away as
// often as strangers.  When nobody may be ended the new call is refused.
#include "host/server/front.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <set>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>

#include "host/core/core.h"
#include "host/core/kx.h"
#include "host/server/metrics.h"
#include "host/server/session.h"
#include "host/server/store/sqlite.h"

namespace kx {
namespace front {
namespace {

// ---- The table in memory ----

uint64_t key(const Net &n, BanScope s) {
    return (uint64_t(static_cast<int>(s)) << 40) | (uint64_t(n.prefix) << 32) | n.addr;
}

std::unordered_map<uint64_t, Ban> table;
int inuse[2][33]; // entries per scope and prefix length
std::vector<Net> exempts;
std::set<std::string> holds; // User-IDs in lower case awaiting approval
uint64_t refusedbans;
time_t lastpurge;

bool active(const Ban &b, int64_t now) {
    return b.until == 0 || b.until > now;
}

const Ban *find(uint32_t ip, BanScope s, int64_t now) {
    int si = static_cast<int>(s);
    for (int p = 32; p >= 0; p--) {
        if (!inuse[si][p]) continue;
        Net n{ip & net_mask(p), p};
        auto it = table.find(key(n, s));
        if (it != table.end() && active(it->second, now)) return &it->second;
    }
    return nullptr;
}

void insert(const Ban &b) {
    auto [it, fresh] = table.insert_or_assign(key(b.net, b.scope), b);
    (void)it;
    if (fresh) inuse[static_cast<int>(b.scope)][b.net.prefix]++;
}

void erase(std::unordered_map<uint64_t, Ban>::iterator it) {
    inuse[static_cast<int>(it->second.scope)][it->second.net.prefix]--;
    table.erase(it);
}

std::string lowered(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

uint32_t parseip(const std::string &peer) {
    in_addr a;
    return inet_pton(AF_INET, peer.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

std::string dotted(uint32_t ip) {
    return net_text(Net{ip, 32});
}

std::string when(int64_t t) {
    if (t == 0) return "until lifted";
    char buf[32];
    time_t tt = static_cast<time_t>(t);
    tm lt{};
    localtime_r(&tt, &lt);
    strftime(buf, sizeof buf, "until %Y-%m-%d %H:%M:%S", &lt);
    return buf;
}

// ---- The thread that stores changes ----

struct Op {
    enum Kind { put, del, purge, pend, unpend, seen } kind = put;
    Ban ban;
    int64_t now = 0;
    std::string userid, addr; // pend, unpend, seen
};
constexpr size_t opcap = 4096; // changes queued for the thread at most; the rest wait on the loop

std::mutex mu;
std::condition_variable cv, idle;
std::deque<Op> ops;    // for the thread
std::deque<Op> failed; // the thread could not store them: tried again by tick
std::string lasterr;   // why, for the console
bool quit, working;
std::thread writer;
std::deque<Op> behind; // the queue was full: handed over by tick
bool warned;           // the console has been told the store is behind

void run(std::string path) {
    SqliteStore db;
    bool open = db.open(path);
    std::unique_lock<std::mutex> lk(mu);
    if (!open) lasterr = db.error();
    for (;;) {
        cv.wait(lk, [] { return quit || !ops.empty(); });
        if (ops.empty()) break;
        Op op = std::move(ops.front());
        ops.pop_front();
        working = true;
        lk.unlock();
        if (!open) open = db.open(path);
        bool found = false, ok = open;
        if (ok) switch (op.kind) {
            case Op::put: ok = db.ban_put(op.ban); break;
            case Op::del: ok = db.ban_remove(op.ban.net, op.ban.scope, found); break;
            case Op::purge: ok = db.ban_purge(op.now); break;
            case Op::pend: ok = db.pend(op.userid, op.now); break;
            case Op::unpend: ok = db.unpend(op.userid, found); break;
            case Op::seen: ok = db.seen(op.userid, op.addr, op.now); break;
            }
        lk.lock();
        working = false;
        if (!ok) {
            lasterr = db.error();
            failed.push_back(std::move(op));
        }
        if (ops.empty()) idle.notify_all();
    }
    working = false;
    idle.notify_all();
}

void store(Op op) {
    {
        std::lock_guard<std::mutex> lk(mu);
        if (behind.empty() && ops.size() < opcap) {
            ops.push_back(std::move(op));
            cv.notify_one();
            return;
        }
    }
    behind.push_back(std::move(op));
}

void storeban(const Ban &b) {
    Op op;
    op.kind = Op::put;
    op.ban = b;
    store(std::move(op));
}

// ---- Adding to a full table ----

// Merges the automatic blocks of b's network block into one; false when
// there are none to merge.
bool merge(Ban &b, int64_t now) {
    int bits = std::min(settings().net_prefix, b.net.prefix);
    Net block{b.net.addr & net_mask(bits), bits};
    int n = 0;
    int64_t until = b.until;
    for (auto it = table.begin(); it != table.end();) {
        const Ban &o = it->second;
        if (o.automatic && o.scope == BanScope::calls && o.net.prefix >= bits &&
            net_has(block, o.net.addr)) {
            until = o.until == 0 || until == 0 ? 0 : std::max(until, o.until);
            n++;
            Op del;
            del.kind = Op::del;
            del.ban = o;
            store(std::move(del));
            erase(it++);
        } else {
            ++it;
        }
    }
    if (n == 0) return false;
    b.net = block;
    b.until = until;
    b.made = now;
    b.cause = std::to_string(n + 1) +
              " automatic blocks in this network merged (table full); "
              "last: " +
              b.cause;
    return true;
}

void dropexpired(int64_t now) {
    for (auto it = table.begin(); it != table.end();)
        if (!active(it->second, now))
            erase(it++);
        else
            ++it;
}

// Adds b to the table and the database; "" when done.
std::string add(Ban b) {
    int64_t now = time(nullptr);
    size_t cap = static_cast<size_t>(std::max(16, settings().ban_limit));
    if (!table.count(key(b.net, b.scope)) && table.size() >= cap) {
        dropexpired(now);
        if (table.size() >= cap && !(b.automatic && merge(b, now) && table.size() < cap)) {
            std::string d = net_text(b.net) + ": not " + (b.automatic ? "blocked" : "banned") +
                            ": the table holds its limit of " + std::to_string(cap) +
                            " bans and blocks (ban_limit); lift some with kxctl unban";
            console("BAN TABLE FULL", d.c_str());
            return "the table of bans holds its limit of " + std::to_string(cap) + " (ban_limit)";
        }
    }
    insert(b);
    storeban(b);
    return "";
}

// ---- Penalties ----

struct Penalty {
    double score = 0; // seconds, running down one a second
    time_t at = 0;
    int failed = 0, nologon = 0, refused = 0;
};
constexpr size_t pencap = 65536;
std::unordered_map<uint32_t, Penalty> penalties;

double left(const Penalty &p, time_t now) {
    return std::max(0.0, p.score - double(now - p.at));
}

// ---- Callers not yet logged on ----

// A caller has this long to type a User-ID before it may make room for one
// from its own network or a smaller crowd: five seconds, or half its grace.
Clock::duration moment() {
    int grace = settings().userid_grace;
    return std::chrono::milliseconds(grace > 0 ? std::min(5000, grace * 500) : 5000);
}

bool prelogon(int c) {
    if (static_cast<size_t>(c) >= core::chans.size()) return false;
    const core::Chan &ch = core::chans[static_cast<size_t>(c)];
    if (ch.state == core::FREE || ch.gone || ch.hanging) return false;
    const Session &s = sessions[c];
    return !s.online && s.stage != Stage::ending && s.stage != Stage::menu &&
           s.stage != Stage::tele;
}

// Has done nothing useful: no User-ID typed yet, or failed in this call.
bool idler(int c) {
    const Session &s = sessions[c];
    return s.stage != Stage::idle && (s.lines == 0 || s.strikes > 0);
}

// An address with failed log-ons or penalties not yet run out: its callers
// make room for one from an address without.
bool suspect(uint32_t ip) {
    auto it = penalties.find(ip);
    if (it != penalties.end() && left(it->second, time(nullptr)) > 0) return true;
    return recent_failures(dotted(ip)) > 0;
}

int totalbound() {
    int64_t tntmax = core::mcvnumber("keltntd.mcv", 8, nterms);
    if (tntmax <= 0 || tntmax > nterms) tntmax = nterms;
    return std::max(1, static_cast<int>(tntmax * settings().prelogon_share / 100));
}

int refuse(uint32_t ip, const std::string &why) {
    count_refusal(Refusal::crowded);
    std::string d = "call from " + dotted(ip) + " refused: " + why;
    console("CALLER REFUSED", d.c_str());
    penalize(dotted(ip), Pen::refused);
    return 1;
}

} // namespace

bool start(const std::string &dbpath, std::string &err) {
    const Settings &set = settings();
    std::string bad;
    if (!parse_nets(set.exempt, exempts, bad)) {
        err = "exempt: \"" + bad + "\" is not an address or block";
        return false;
    }
    table.clear();
    std::fill(&inuse[0][0], &inuse[0][0] + 2 * 33, 0);
    penalties.clear();
    refusedbans = 0;
    SqliteStore db;
    std::vector<Ban> all;
    if (!db.open(dbpath) || !db.ban_load(time(nullptr), all)) {
        err = db.error();
        return false;
    }
    for (const Ban &b : all)
        insert(b);
    std::vector<std::string> waiting;
    holds.clear();
    if (!db.pending(waiting)) {
        err = db.error();
        return false;
    }
    for (const std::string &u : waiting)
        holds.insert(lowered(u));
    db.close();
    if (!all.empty())
        console("BANS", (std::to_string(all.size()) + " bans and blocks in force").c_str());
    quit = false;
    writer = std::thread(run, dbpath);
    return true;
}

void stop() {
    if (!writer.joinable()) return;
    {
        std::unique_lock<std::mutex> lk(mu);
        while (!behind.empty() && ops.size() < opcap) {
            ops.push_back(std::move(behind.front()));
            behind.pop_front();
        }
        cv.notify_one();
        idle.wait_for(lk, std::chrono::seconds(3), [] { return ops.empty() && !working; });
        size_t lost = ops.size() + behind.size() + failed.size();
        if (lost)
            console("BANS", (std::to_string(lost) + " change(s) of bans not stored: " +
                             (lasterr.empty() ? std::string("no time left") : lasterr))
                                .c_str());
        ops.clear();
        behind.clear();
        failed.clear();
        quit = true;
        cv.notify_one();
    }
    writer.join();
}

void tick() {
    time_t now = time(nullptr);
    {
        std::lock_guard<std::mutex> lk(mu);
        for (Op &op : failed)
            behind.push_front(std::move(op));
        if (!failed.empty() && !warned) {
            console("BANS", ("cannot store a change of bans, trying again: " + lasterr).c_str());
            warned = true;
        }
        if (failed.empty() && behind.empty()) warned = false;
        failed.clear();
        while (!behind.empty() && ops.size() < opcap) {
            ops.push_back(std::move(behind.front()));
            behind.pop_front();
        }
        cv.notify_one();
    }
    if (now - lastpurge >= 10) {
        lastpurge = now;
        size_t before = table.size();
        dropexpired(now);
        if (table.size() != before) {
            Op op;
            op.kind = Op::purge;
            op.now = now;
            store(std::move(op));
        }
    }
}

bool exempt(uint32_t ip) {
    // kxctl reload may have changed the list; the settings were checked.
    static std::string parsed = settings().exempt;
    if (parsed != settings().exempt) {
        std::string bad;
        parsed = settings().exempt;
        parse_nets(parsed, exempts, bad);
    }
    for (const Net &n : exempts)
        if (net_has(n, ip)) return true;
    return false;
}

void penalize(const std::string &peer, Pen kind) {
    const Settings &set = settings();
    uint32_t ip = parseip(peer);
    int add = kind == Pen::failed    ? set.penalty_failed
              : kind == Pen::nologon ? set.penalty_nologon
                                     : set.penalty_refused;
    if (add <= 0 || exempt(ip)) return;
    time_t now = time(nullptr);
    if (penalties.size() >= pencap && !penalties.count(ip)) {
        for (auto it = penalties.begin(); it != penalties.end();)
            if (left(it->second, now) <= 0)
                it = penalties.erase(it);
            else
                ++it;
        if (penalties.size() >= pencap) {
            auto low = std::min_element(penalties.begin(), penalties.end(), [&](auto &a, auto &b) {
                return left(a.second, now) < left(b.second, now);
            });
            penalties.erase(low);
        }
    }
    Penalty &p = penalties[ip];
    p.score = std::min(double(set.penalty_max), left(p, now) + add);
    p.at = now;
    (kind == Pen::failed ? p.failed : kind == Pen::nologon ? p.nologon : p.refused)++;
    if (p.score <= set.penalty_min) return;
    int secs = static_cast<int>(p.score);
    std::string cause = "penalties of " + std::to_string(secs) + " s: " + std::to_string(p.failed) +
                        " failed log-ons, " + std::to_string(p.nologon) +
                        " calls without log-on, " + std::to_string(p.refused) + " refused calls";
    penalties.erase(ip);
    autoblock(peer, secs, cause);
}

void autoblock(const std::string &peer, int secs, const std::string &cause) {
    uint32_t ip = parseip(peer);
    Ban b;
    b.net = Net{ip, 32};
    b.made = time(nullptr);
    b.until = b.made + std::max(1, secs);
    b.automatic = true;
    b.cause = cause;
    auto it = table.find(key(b.net, BanScope::calls));
    // A ban or a longer block in force stays as it is.
    if (it != table.end() && active(it->second, b.made) &&
        (it->second.until == 0 || it->second.until >= b.until))
        return;
    if (!add(b).empty()) return;
    count_address_blocked();
    note("ADDRESS BLOCKED",
         peer + ": " + cause + "; calls refused for " + std::to_string(secs) + " s");
}

int blockedfor(const std::string &peer) {
    int64_t now = time(nullptr);
    const Ban *b = find(parseip(peer), BanScope::calls, now);
    if (!b) return 0;
    return b->until == 0 ? 86400 : static_cast<int>(b->until - now);
}

bool signup_barred(const std::string &peer) {
    int64_t now = time(nullptr);
    uint32_t ip = parseip(peer);
    return find(ip, BanScope::signup, now) || find(ip, BanScope::calls, now);
}

std::string ban(const Ban &b) {
    return add(b);
}

std::string unban(const Net &n, BanScope scope, bool &found) {
    auto it = table.find(key(n, scope));
    found = it != table.end();
    if (found) erase(it);
    // Removed from the database even when not in force here (expired, or
    // stored by kxctl while the server was stopped and loaded since).
    Op op;
    op.kind = Op::del;
    op.ban.net = n;
    op.ban.scope = scope;
    store(std::move(op));
    return "";
}

std::vector<Ban> list() {
    int64_t now = time(nullptr);
    std::vector<Ban> out;
    for (const auto &[k, b] : table)
        if (active(b, now)) out.push_back(b);
    std::sort(out.begin(), out.end(), [](const Ban &a, const Ban &b) {
        return a.made != b.made ? a.made < b.made : key(a.net, a.scope) < key(b.net, b.scope);
    });
    return out;
}

void hold(const std::string &userid) {
    holds.insert(lowered(userid));
    Op op;
    op.kind = Op::pend;
    op.userid = userid;
    op.now = time(nullptr);
    store(std::move(op));
}

bool held(const std::string &userid) {
    return holds.count(lowered(userid)) > 0;
}

bool approve(const std::string &userid) {
    bool was = holds.erase(lowered(userid)) > 0;
    Op op;
    op.kind = Op::unpend;
    op.userid = userid;
    store(std::move(op));
    return was;
}

void seen(const std::string &userid, const std::string &peer) {
    Op op;
    op.kind = Op::seen;
    op.userid = userid;
    op.addr = peer;
    op.now = time(nullptr);
    store(std::move(op));
}

uint64_t banned_count() {
    return refusedbans;
}

} // namespace front

int server_gate(uint32_t ipn) {
    uint32_t ip = ntohl(ipn);
    int64_t now = time(nullptr);
    if (const Ban *b = front::find(ip, BanScope::calls, now)) {
        front::refusedbans++;
        count_refusal(Refusal::banned);
        std::string d = "call from " + front::dotted(ip) +
                        " refused: " + (b->automatic ? "blocked " : "banned ") +
                        front::when(b->until) + (b->by.empty() ? std::string() : " by " + b->by) +
                        " (" + net_text(b->net) + (b->cause.empty() ? "" : ": " + b->cause) + ")";
        console("BANNED CALL REFUSED", d.c_str());
        return 1;
    }
    if (stopping) return 0;
    const Settings &set = settings();
    bool ex = front::exempt(ip);
    uint32_t mask = net_mask(set.net_prefix);
    bool peraddr = !ex && set.prelogon_per_addr > 0, pernet = !ex && set.prelogon_per_net > 0;
    // Nothing to count for a caller no bound applies to.
    if (!peraddr && !pernet && set.prelogon_share == 0) return 0;
    int total = 0, fromaddr = 0, fromnet = 0;
    for (int c = 0; c < nterms; c++) {
        if (!front::prelogon(c)) continue;
        total++;
        uint32_t other = ntohl(tcpipinf[c].ipaddr);
        if (other == ip) fromaddr++;
        if ((other & mask) == (ip & mask)) fromnet++;
    }
    if (peraddr && fromaddr >= set.prelogon_per_addr)
        return front::refuse(ip, std::to_string(fromaddr) +
                                     " callers from the address are not yet logged on");
    if (pernet && fromnet >= set.prelogon_per_net)
        return front::refuse(ip, std::to_string(fromnet) + " callers from its network /" +
                                     std::to_string(set.net_prefix) + " are not yet logged on");
    if (set.prelogon_share == 0) return 0;
    int bound = front::totalbound();
    if (total < bound) return 0;
    // Callers not yet logged on per network block: the one that makes room
    // comes from the largest crowd, so that a stranger reconnecting in a
    // hurry ends his own calls, not a real caller's that has just come.
    std::unordered_map<uint32_t, int> crowd;
    for (int c = 0; c < nterms; c++)
        if (front::prelogon(c)) crowd[ntohl(tcpipinf[c].ipaddr) & mask]++;
    // Who may make room for a caller from a network with k callers not yet
    // logged on: one that has done nothing useful and has had a moment to
    // (or comes from a larger crowd than the newcomer's), or one from an
    // address with failed log-ons when the newcomer's has none; else one
    // that is logging on from a crowd at least two larger.  The largest
    // crowd goes first, then the longest waiting.
    int k = fromnet, victim = -1, vtier = 0, vcrowd = 0;
    Clock::time_point now2 = Clock::now();
    bool clean = !front::suspect(ip);
    for (int c = 0; c < nterms; c++) {
        if (!front::prelogon(c) || sessions[c].stage == Stage::idle) continue;
        const Session &o = sessions[c];
        int n = crowd[ntohl(tcpipinf[c].ipaddr) & mask];
        int tier = 0;
        if ((front::idler(c) &&
             (o.strikes > 0 || n > k + 1 || now2 - o.connected >= front::moment())) ||
            (clean && front::suspect(ntohl(tcpipinf[c].ipaddr))))
            tier = 2;
        else if (n >= k + 2 && n >= 2)
            tier = 1;
        if (!tier) continue;
        if (victim < 0 || tier > vtier || (tier == vtier && n > vcrowd) ||
            (tier == vtier && n == vcrowd && o.connected < sessions[victim].connected)) {
            victim = c;
            vtier = tier;
            vcrowd = n;
        }
    }
    if (victim < 0)
        return front::refuse(ip, "all " + std::to_string(bound) +
                                     " lines for callers not yet logged on are busy logging on");
    Session &v = sessions[victim];
    std::string d =
        "channel " + std::to_string(victim) + ", from " + v.peer + ", " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - v.connected).count()) +
        " s on line " +
        (v.strikes > 0  ? "after a failed log-on"
         : v.lines == 0 ? "without a User-ID"
                        : "logging on") +
        ", one of " + std::to_string(vcrowd) +
        " from its network: ended to make room for a call from " + front::dotted(ip);
    console("ROOM MADE", d.c_str());
    current(victim);
    end_call(victim, EndReason::refused, say(KXROOM), Refusal::room);
    return 0;
}

} // namespace kx
