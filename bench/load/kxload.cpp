// kxload: load generator for a running kxserver.  Signs N Telnet clients up,
// takes them into the teleconference, has them talk at a fixed rate and
// measures line delivery latency, throughput and keystroke echo latency.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "bench/load/hist.h"

namespace kxload {
namespace {

// ---- Telnet ----

enum : unsigned char {
    IAC = 255,
    DONT = 254,
    DO = 253,
    WONT = 252,
    WILL = 251,
    SB = 250,
    NOP = 241,
    SE = 240,
    O_BINARY = 0,
    O_ECHO = 1,
    O_SGA = 3,
    O_TM = 6,
    O_TTYPE = 24,
};

enum TdState { TD_DATA, TD_IAC, TD_OPT, TD_SB, TD_SBIAC };

// What the hostile client sends over and over.  "mixed": every negotiation
// gets a reply or a notice from the server (DONT ECHO and DO ECHO flip the
// option each time; DONT SUPPRESS GO AHEAD brings a notice each time);
// "replies": the same without the notice; "nop": IAC NOP, which is only
// counted, for the cost of the receive path alone.
struct Flood {
    const char *name;
    unsigned char unit[18];
    size_t len;
};
const Flood floods[] = {
    {"mixed",
     {IAC, DONT, O_ECHO, IAC, DO, O_ECHO, IAC, WILL, O_TTYPE, IAC, DO, O_TTYPE, IAC, DO, O_TM, IAC,
      DONT, O_SGA},
     18},
    {"replies",
     {IAC, DONT, O_ECHO, IAC, DO, O_ECHO, IAC, WILL, O_TTYPE, IAC, DO, O_TTYPE, IAC, DO, O_TM},
     15},
    {"nop", {IAC, NOP}, 2},
    {"keys", {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'}, 16},
};

// ---- Options ----

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int port2 = 0; // listeners' port (another host); 0: none
    int clients = 50;
    double rate = 1.0;      // lines per second per client
    double duration = 10.0; // seconds of talking
    int linebytes = 60;     // characters of a line, token included
    double echorate = 1.0;  // keystroke probes per second per client
    int hostile = 0;                 // hostile clients
    const Flood *flood = &floods[0]; // what the hostile clients send
    bool raw = false;                // the server is a raw relay: no sign-up, no Telnet
    int churn = 0;                   // clients signing up and off again all through the run
    int ramp = 8;                    // sign-ups in flight at once
    double setuptime = 120.0;
    double drain = 5.0;
    std::string prefix;
    std::string password;
    int serverpid = 0;
    bool timeline = false;
    bool negotiate = true;
    bool spread = false;
    int threads = 1;
};

const char usage[] =
    "usage: kxload --port N [options]\n"
    "  --host H          server address (default 127.0.0.1)\n"
    "  --port N          server's Telnet port (required)\n"
    "  --port2 N         every second member is a listener on port N (another host\n"
    "                    of the same community, or N itself): listeners send no\n"
    "                    lines, and delivery latency is taken at them only\n"
    "  --clients N       clients in the teleconference, 2 to 1000 (default 50)\n"
    "  --rate R          lines per second each client sends, 0 to 100 (default 1)\n"
    "  --duration S      seconds of talking, 1 to 3600 (default 10)\n"
    "  --line-bytes B    characters per line, 32 to 190 (default 60)\n"
    "  --echo-rate R     keystroke echo probes per second per client, 0 to 100 (default 1)\n"
    "  --hostile         add one client that floods negotiations and never reads\n"
    "  --hostiles N      add N such clients, 0 to 64\n"
    "  --flood KIND      what they flood: mixed (default), replies, nop or keys (typed\n"
    "                    text without line ends); implies --hostile\n"
    "  --raw             the server is a raw relay (echo and line fan-out, no Telnet):\n"
    "                    clients are in the conversation as soon as they connect\n"
    "  --churn N         add N clients that sign up and log off over and over, 0 to 64\n"
    "  --ramp N          sign-ups in flight at once during set-up, 1 to 256 (default 8)\n"
    "  --setup-timeout S seconds allowed for every client to reach the teleconference\n"
    "                    (default 120)\n"
    "  --drain S         seconds to wait for lines still under way at the end (default 5)\n"
    "  --prefix P        User-ID prefix, 1 to 10 letters and digits (default: random)\n"
    "  --password P      password of the accounts made (default: random)\n"
    "  --server-pid PID  report the CPU time this process spends during set-up and run\n"
    "  --timeline        print one line of figures per second to stderr\n"
    "  --no-negotiate    ignore the server's negotiations instead of answering them\n"
    "  --threads N       threads the clients are spread over, 1 to 64 (default 1)\n"
    "  --spread          give each client its own loopback source address\n"
    "                    (127.1.x.y), so that max_calls_per_addr need not be raised\n";

bool number(const char *s, double lo, double hi, double &out) {
    char *end;
    errno = 0;
    double v = strtod(s, &end);
    if (errno || end == s || *end || !(v >= lo && v <= hi)) return false;
    out = v;
    return true;
}

bool integer(const char *s, long lo, long hi, int &out) {
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || end == s || *end || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

bool alnum(const std::string &s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// A random text of letters and digits, for the prefix and the password.
std::string randomtext(size_t n) {
    static const char set[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char raw[32];
    if (n > sizeof raw) n = sizeof raw;
    if (getrandom(raw, n, 0) != static_cast<ssize_t>(n)) {
        std::random_device rd;
        for (size_t i = 0; i < n; i++)
            raw[i] = static_cast<unsigned char>(rd());
    }
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += set[raw[i] % (sizeof set - 1)];
    return s;
}

// 0 parsed, 1 help shown, 2 bad usage.
int parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        bool ok = true;
        if (a == "--help") {
            fputs(usage, stdout);
            return 1;
        } else if (a == "--hostile") {
            o.hostile = std::max(o.hostile, 1);
        } else if (a == "--hostiles") {
            ok = (v = val()) && integer(v, 0, 64, o.hostile);
        } else if (a == "--raw") {
            o.raw = true;
        } else if (a == "--timeline") {
            o.timeline = true;
        } else if (a == "--no-negotiate") {
            o.negotiate = false;
        } else if (a == "--spread") {
            o.spread = true;
        } else if (a == "--flood") {
            const Flood *pick = nullptr;
            if ((v = val()))
                for (const Flood &f : floods)
                    if (strcmp(v, f.name) == 0) pick = &f;
            ok = pick != nullptr;
            if (ok) o.flood = pick;
            if (ok) o.hostile = std::max(o.hostile, 1);
        } else if (a == "--host") {
            ok = (v = val()) && *v;
            if (ok) o.host = v;
        } else if (a == "--port") {
            ok = (v = val()) && integer(v, 1, 65535, o.port);
        } else if (a == "--port2") {
            ok = (v = val()) && integer(v, 1, 65535, o.port2);
        } else if (a == "--clients") {
            ok = (v = val()) && integer(v, 2, 1000, o.clients);
        } else if (a == "--rate") {
            ok = (v = val()) && number(v, 0, 100, o.rate);
        } else if (a == "--duration") {
            ok = (v = val()) && number(v, 1, 3600, o.duration);
        } else if (a == "--line-bytes") {
            ok = (v = val()) && integer(v, 32, 190, o.linebytes);
        } else if (a == "--echo-rate") {
            ok = (v = val()) && number(v, 0, 100, o.echorate);
        } else if (a == "--churn") {
            ok = (v = val()) && integer(v, 0, 64, o.churn);
        } else if (a == "--threads") {
            ok = (v = val()) && integer(v, 1, 64, o.threads);
        } else if (a == "--ramp") {
            ok = (v = val()) && integer(v, 1, 256, o.ramp);
        } else if (a == "--setup-timeout") {
            ok = (v = val()) && number(v, 1, 3600, o.setuptime);
        } else if (a == "--drain") {
            ok = (v = val()) && number(v, 0, 600, o.drain);
        } else if (a == "--prefix") {
            ok = (v = val()) && *v && strlen(v) <= 10 && alnum(v);
            if (ok) o.prefix = v;
        } else if (a == "--password") {
            ok = (v = val()) && strlen(v) >= 6 && strlen(v) <= 64 && alnum(v);
            if (ok) o.password = v;
        } else if (a == "--server-pid") {
            ok = (v = val()) && integer(v, 1, 1 << 30, o.serverpid);
        } else {
            fprintf(stderr, "kxload: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
        if (!ok) {
            fprintf(stderr, "kxload: bad or missing value for %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    if (o.port == 0) {
        fprintf(stderr, "kxload: --port is required\n%s", usage);
        return 2;
    }
    if (o.prefix.empty()) o.prefix = "k" + randomtext(5);
    if (o.password.empty()) o.password = randomtext(16);
    return 0;
}

// ---- Time ----

uint64_t now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

constexpr uint64_t SEC = 1000000000u;

uint64_t seconds(double s) {
    return static_cast<uint64_t>(s * 1e9);
}

double secs(uint64_t ns) {
    return static_cast<double>(ns) / 1e9;
}

// ---- Clients ----

enum class Role { member, hostile, churn };

enum class Phase {
    waiting,    // not connected yet
    connecting, // connect in progress
    greet,      // waiting for the User-ID prompt
    newid,      // NEW sent, waiting for the User-ID question
    newpw,      // User-ID sent, waiting for the password question
    newpw2,     // password sent, waiting for the second password question
    menu,       // waiting for the main menu prompt
    entering,   // T sent, waiting for the teleconference
    ready,      // in the teleconference
    flooding,   // hostile: flooding, never reading
    leaving,    // log-off sent, waiting for the server to close
    closed,
};

bool insetup(Phase p) {
    return p >= Phase::connecting && p <= Phase::entering;
}

enum class Probe { idle, echo, erase };

constexpr size_t OUTCAP = 65536;  // bytes a client may have waiting to be written
constexpr size_t TEXTCAP = 16384; // text kept for prompt matching during set-up

struct Client {
    int idx = 0; // over all workers: the sender number in tokens
    Role role = Role::member;
    Phase phase = Phase::waiting;
    int fd = -1;
    std::string userid;
    int cycle = 0; // churn: sign-ups done
    // output not yet taken by the socket
    std::string out;
    size_t outhead = 0;
    bool wantout = false;
    // Telnet decoding
    TdState td = TD_DATA;
    unsigned char verb = 0;
    unsigned char answered[256] = {}; // bit 1: a WILL answered, bit 2: a DO answered
    // prompt matching during set-up
    std::string text;
    uint64_t started = 0; // connect began
    // delivery tokens "#sender.seq.stamp$"
    int tokstate = 0;
    int tokdigits = 0;
    uint64_t tokf[3] = {};
    // traffic
    uint32_t seq = 0;
    bool linepending = false;
    Probe probe = Probe::idle;
    uint64_t probesent = 0;
    std::string failure;
};

enum class Tk { line, probe, churn };

struct Timer {
    uint64_t due;
    int local; // index in the worker's clients
    Tk kind;
    bool operator>(const Timer &o) const { return due > o.due; }
};

struct Stats {
    Hist delivery, echo, signup, churnup;
    uint64_t sent = 0, delivered = 0, delivlate = 0, disorder = 0;
    uint64_t bytesin = 0, bytesout = 0, floodbytes = 0;
    uint64_t skipped = 0; // lines not sent: the client's output was backed up
    uint64_t churncycles = 0;
    int lostclients = 0;

    void merge(const Stats &o) {
        delivery.merge(o.delivery);
        echo.merge(o.echo);
        signup.merge(o.signup);
        churnup.merge(o.churnup);
        sent += o.sent;
        delivered += o.delivered;
        delivlate += o.delivlate;
        disorder += o.disorder;
        bytesin += o.bytesin;
        bytesout += o.bytesout;
        floodbytes += o.floodbytes;
        skipped += o.skipped;
        churncycles += o.churncycles;
        lostclients += o.lostclients;
    }
};

// The figures of one second, for the timeline; the main thread takes them.
struct Second {
    std::mutex mu;
    Hist delivery, echo;
    uint64_t sent = 0;
};

enum Stage { SETUP, RUN, ABORT };

// What the workers share; the main thread sets the times before it lets
// them run.
struct Shared {
    explicit Shared(const Options &opts) : o(opts) {}
    const Options &o;
    sockaddr_storage addr{}, addr2{};
    socklen_t addrlen = 0, addrlen2 = 0;
    std::atomic<int> stage{SETUP};
    std::atomic<int> members{0};       // members in the teleconference
    std::atomic<uint64_t> expected{0}; // deliveries owed by the lines sent
    std::atomic<uint64_t> got{0};      // deliveries seen
    uint64_t t0 = 0, tend = 0;         // written before stage becomes RUN
    std::atomic<bool> stopping{false}; // the talking is over
    std::mutex mu;
    std::condition_variable cv;
    int settingup = 0;                 // workers still in set-up, under mu
    std::vector<std::string> failures; // the first few, under mu

    void failure(const std::string &f) {
        std::lock_guard<std::mutex> g(mu);
        if (failures.size() < 5) failures.push_back(f);
    }
};

volatile sig_atomic_t interrupted;

void onsig(int) {
    interrupted = 1;
}

// One thread's clients on its own epoll set.
class Worker {
  public:
    Worker(Shared &sh, int id) : sh_(sh), o_(sh.o), id_(id) {}
    ~Worker();
    void add(Client c) { cl_.push_back(std::move(c)); }
    bool open();
    void main();
    void wake();
    const Stats &stats() const { return st_; }
    Second sec;

  private:
    Shared &sh_;
    const Options &o_;
    int id_;
    std::vector<Client> cl_;
    std::vector<uint32_t> lastseq_; // [local receiver * clients + sender]
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    uint64_t armed_ = 0; // the timerfd's expiry
    int ep_ = -1, tfd_ = -1, evfd_ = -1;
    int insetup_ = 0; // sign-ups in flight
    size_t nextsetup_ = 0;
    bool running_ = false;
    Stats st_;
    std::mt19937_64 rng_{std::random_device{}()};

    bool connect(Client &c);
    void closeclient(Client &c, const char *why);
    void interest(Client &c);
    bool queue(Client &c, const void *p, size_t n);
    bool queue(Client &c, std::string_view s) { return queue(c, s.data(), s.size()); }
    void flush(Client &c);
    void flood(Client &c);
    void readable(Client &c);
    void telnet(Client &c, const unsigned char *p, size_t n, uint64_t t);
    void negotiate(Client &c, unsigned char verb, unsigned char opt);
    void text(Client &c, const unsigned char *p, size_t n);
    void talk(Client &c, const unsigned char *p, size_t n, uint64_t t);
    void byte(Client &c, unsigned char b, uint64_t t);
    void setuptext(Client &c);
    void advance(Client &c, Phase to, std::string_view send);
    void delivered(Client &c, uint64_t t);
    void sendline(Client &c);
    void sendprobe(Client &c);
    void fire(const Timer &t);
    void armtimer();
    void startsetups();
    void begin();
    bool loop(uint64_t until, bool (Worker::*done)() const);
    bool setupdone() const;
    bool started() const { return sh_.stage.load() != SETUP; }
    bool drained() const { return sh_.got.load() >= sh_.expected.load(); }
    bool allclosed() const;
    void logoff();
    void closeall();
};

Worker::~Worker() {
    closeall();
    if (tfd_ >= 0) close(tfd_);
    if (evfd_ >= 0) close(evfd_);
    if (ep_ >= 0) close(ep_);
}

constexpr uint32_t TIMERKEY = UINT32_MAX, WAKEKEY = UINT32_MAX - 1;

bool Worker::open() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    tfd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    evfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep_ < 0 || tfd_ < 0 || evfd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = TIMERKEY;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, tfd_, &ev) < 0) return false;
    ev.data.u32 = WAKEKEY;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, evfd_, &ev) < 0) return false;
    lastseq_.assign(cl_.size() * static_cast<size_t>(o_.clients), 0);
    return true;
}

void Worker::wake() {
    uint64_t one = 1;
    if (write(evfd_, &one, sizeof one) < 0) { /* already pending: it wakes anyway */
    }
}

// With --port2, every second member listens there.
bool listener(const Options &o, const Client &c) {
    return o.port2 && c.role == Role::member && c.idx % 2 == 1;
}

bool Worker::connect(Client &c) {
    int fd = socket(sh_.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        c.failure = std::string("socket: ") + strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (c.role == Role::hostile) {
        // A small window makes the server's output to it back up at once.
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (o_.spread) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        uint32_t n = static_cast<uint32_t>(c.idx);
        src.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | ((n / 200) << 8) | (n % 200 + 1));
        if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) < 0) {
            c.failure = std::string("bind: ") + strerror(errno);
            close(fd);
            return false;
        }
    }
    bool two = listener(o_, c);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(two ? &sh_.addr2 : &sh_.addr),
                  two ? sh_.addrlen2 : sh_.addrlen) < 0 &&
        errno != EINPROGRESS) {
        c.failure = std::string("connect: ") + strerror(errno);
        close(fd);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(&c - cl_.data());
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) < 0) {
        c.failure = std::string("epoll: ") + strerror(errno);
        close(fd);
        return false;
    }
    c.fd = fd;
    c.failure.clear();
    c.phase = Phase::connecting;
    c.started = now();
    c.wantout = true;
    c.td = TD_DATA;
    memset(c.answered, 0, sizeof c.answered);
    c.text.clear();
    c.out.clear();
    c.outhead = 0;
    c.tokstate = 0;
    c.probe = Probe::idle;
    c.linepending = false;
    return true;
}

void Worker::closeclient(Client &c, const char *why) {
    if (c.fd < 0) return;
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    if (c.role == Role::member && c.phase == Phase::ready) sh_.members--;
    if (insetup(c.phase) && c.role != Role::churn) insetup_--;
    if (why && c.phase != Phase::leaving) {
        if (c.failure.empty()) c.failure = why;
        if (c.role == Role::member && running_) st_.lostclients++;
        sh_.failure(c.userid + " (" + why + "): " + c.failure);
    }
    c.phase = Phase::closed;
}

void Worker::closeall() {
    for (Client &c : cl_)
        closeclient(c, nullptr);
}

// Readable always except for the hostile client once it floods; writable
// while output waits (or the connect is under way, or the flood goes on).
void Worker::interest(Client &c) {
    if (c.fd < 0) return;
    bool want =
        c.outhead < c.out.size() || c.phase == Phase::connecting || c.phase == Phase::flooding;
    bool reads = c.phase != Phase::flooding && c.phase != Phase::connecting;
    epoll_event ev{};
    ev.events = (reads ? EPOLLIN : 0u) | (want ? EPOLLOUT : 0u);
    ev.data.u32 = static_cast<uint32_t>(&c - cl_.data());
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    c.wantout = want;
}

bool Worker::queue(Client &c, const void *p, size_t n) {
    if (c.fd < 0) return false;
    if (n > OUTCAP - (c.out.size() - c.outhead)) return false;
    c.out.append(static_cast<const char *>(p), n);
    flush(c);
    return true;
}

void Worker::flush(Client &c) {
    while (c.fd >= 0 && c.outhead < c.out.size()) {
        ssize_t w = send(c.fd, c.out.data() + c.outhead, c.out.size() - c.outhead, MSG_NOSIGNAL);
        if (w > 0) {
            c.outhead += static_cast<size_t>(w);
            if (running_ && !sh_.stopping) st_.bytesout += static_cast<uint64_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        closeclient(c, "send failed");
        return;
    }
    if (c.fd < 0) return;
    if (c.outhead == c.out.size()) {
        c.out.clear();
        c.outhead = 0;
    } else if (c.outhead > OUTCAP) {
        c.out.erase(0, c.outhead);
        c.outhead = 0;
    }
    bool want = c.outhead < c.out.size() || c.phase == Phase::flooding;
    if (want != c.wantout) interest(c);
}

// Writes negotiations until the socket takes no more, at most 64 blocks per
// wake-up so that the other clients get their turn.  A short write leaves
// the stream inside a unit; the next block starts where it stopped.
void Worker::flood(Client &c) {
    const size_t unit = o_.flood->len;
    const size_t len = 4096 / unit * unit;
    unsigned char block[4096 + sizeof floods[0].unit];
    for (size_t i = 0; i < sizeof block; i++)
        block[i] = o_.flood->unit[i % unit];
    for (int i = 0; i < 64 && c.fd >= 0; i++) {
        size_t off = static_cast<size_t>(st_.floodbytes % unit);
        ssize_t w = send(c.fd, block + off, len, MSG_NOSIGNAL);
        if (w > 0) {
            st_.floodbytes += static_cast<uint64_t>(w);
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        closeclient(c, "flood send failed");
        return;
    }
}

void Worker::readable(Client &c) {
    unsigned char buf[16384];
    for (int i = 0; i < 8 && c.fd >= 0; i++) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            uint64_t t = now();
            if (running_ && !sh_.stopping && c.role == Role::member)
                st_.bytesin += static_cast<uint64_t>(n);
            telnet(c, buf, static_cast<size_t>(n), t);
            if (static_cast<size_t>(n) < sizeof buf) return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (c.phase == Phase::leaving && c.role == Role::churn) {
            closeclient(c, nullptr);
            st_.churncycles++;
            return;
        }
        closeclient(c, n == 0 ? "server closed the call" : "receive failed");
        return;
    }
}

// Runs of data go whole to the set-up or teleconference handler; IAC
// sequences go through the state machine a byte at a time.
void Worker::telnet(Client &c, const unsigned char *p, size_t n, uint64_t t) {
    size_t i = 0;
    while (i < n && c.fd >= 0) {
        if (c.td == TD_DATA) {
            const void *iac = memchr(p + i, IAC, n - i);
            size_t end = iac ? static_cast<size_t>(static_cast<const unsigned char *>(iac) - p) : n;
            if (end > i) {
                if (insetup(c.phase))
                    text(c, p + i, end - i);
                else if (c.phase == Phase::ready && c.role == Role::member)
                    talk(c, p + i, end - i, t);
            }
            i = end;
            if (i < n) {
                c.td = TD_IAC;
                i++;
            }
            continue;
        }
        unsigned char b = p[i++];
        switch (c.td) {
        case TD_DATA: break;
        case TD_IAC:
            if (b == IAC) {
                c.td = TD_DATA;
                if (insetup(c.phase))
                    text(c, &b, 1);
                else if (c.phase == Phase::ready && c.role == Role::member)
                    talk(c, &b, 1, t);
            } else if (b >= WILL) {
                c.verb = b;
                c.td = TD_OPT;
            } else if (b == SB) {
                c.td = TD_SB;
            } else {
                c.td = TD_DATA; // a command: nothing to do
            }
            break;
        case TD_OPT:
            c.td = TD_DATA;
            negotiate(c, c.verb, b);
            break;
        case TD_SB:
            if (b == IAC) c.td = TD_SBIAC;
            break;
        case TD_SBIAC: c.td = b == SE ? TD_DATA : TD_SB; break;
        }
    }
    if (c.fd >= 0 && insetup(c.phase) && c.phase != Phase::connecting) setuptext(c);
}

// Answers each option once: yes to SUPPRESS GO AHEAD, ECHO and BINARY from
// the server, and BINARY from us; no to anything else.
void Worker::negotiate(Client &c, unsigned char verb, unsigned char opt) {
    if (!o_.negotiate || c.phase == Phase::flooding) return;
    unsigned char reply[3] = {IAC, 0, opt};
    if (verb == WILL && !(c.answered[opt] & 1)) {
        c.answered[opt] |= 1;
        reply[1] = opt == O_SGA || opt == O_ECHO || opt == O_BINARY ? DO : DONT;
    } else if (verb == DO && !(c.answered[opt] & 2)) {
        c.answered[opt] |= 2;
        reply[1] = opt == O_BINARY ? WILL : WONT;
    } else {
        return;
    }
    queue(c, reply, sizeof reply);
}

void Worker::text(Client &c, const unsigned char *p, size_t n) {
    if (c.text.size() > TEXTCAP) c.text.erase(0, c.text.size() - TEXTCAP / 2);
    c.text.append(reinterpret_cast<const char *>(p), n);
}

// Teleconference output: only tokens and the probe's echo matter, so the
// bytes between them are skipped with memchr.
void Worker::talk(Client &c, const unsigned char *p, size_t n, uint64_t t) {
    size_t i = 0;
    while (i < n && c.fd >= 0) {
        if (c.tokstate == 0 && c.probe == Probe::idle) {
            const void *h = memchr(p + i, '#', n - i);
            if (!h) return;
            i = static_cast<size_t>(static_cast<const unsigned char *>(h) - p);
        }
        byte(c, p[i++], t);
    }
}

void Worker::byte(Client &c, unsigned char b, uint64_t t) {
    static const int maxdigits[3] = {5, 10, 20};
    if (b == '#') {
        c.tokstate = 1;
        c.tokdigits = 0;
        c.tokf[0] = c.tokf[1] = c.tokf[2] = 0;
    } else if (c.tokstate > 0) {
        int f = c.tokstate - 1;
        if (b >= '0' && b <= '9' && c.tokdigits < maxdigits[f]) {
            c.tokf[f] = c.tokf[f] * 10 + (b - '0');
            c.tokdigits++;
        } else if (c.tokdigits > 0 && ((f < 2 && b == '.') || (f == 2 && b == '$'))) {
            c.tokdigits = 0;
            if (++c.tokstate == 4) {
                c.tokstate = 0;
                delivered(c, t);
            }
        } else {
            c.tokstate = 0;
        }
    }
    switch (c.probe) {
    case Probe::echo:
        if (b == '~') {
            uint64_t d = t - c.probesent;
            if (running_ && !sh_.stopping) {
                st_.echo.add(d);
                std::lock_guard<std::mutex> g(sec.mu);
                sec.echo.add(d);
            }
            c.probe = Probe::erase;
            queue(c, "\b", 1);
        }
        break;
    case Probe::erase:
        // The erase is echoed as BS SP BS; once it is back the line is empty
        // again, so a line or the next probe cannot mix with the probe.
        if (b == '\b') {
            c.probe = Probe::idle;
            if (c.linepending) sendline(c);
        }
        break;
    case Probe::idle: break;
    }
}

// The set-up dialogue, matched on the default texts of kxserver.mcv.
void Worker::setuptext(Client &c) {
    static const char *const refusals[] = {
        "not available",  "Sorry,",  "cannot",          "Goodbye", "too short",      "differ",
        "no such choice", "refused", "already on line", "closed",  "not recognised", "nothing else",
    };
    for (const char *r : refusals) {
        size_t at = c.text.find(r);
        if (at == std::string::npos) continue;
        size_t b = c.text.rfind('\n', at);
        size_t e = c.text.find('\n', at);
        b = b == std::string::npos ? 0 : b + 1;
        std::string line = c.text.substr(b, e == std::string::npos ? e : e - b);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        c.failure = line;
        closeclient(c, "refused during set-up");
        return;
    }
    switch (c.phase) {
    case Phase::greet:
        if (c.text.find("User-ID: ") != std::string::npos) advance(c, Phase::newid, "NEW\r");
        break;
    case Phase::newid:
        if (c.text.find("Choose a User-ID") != std::string::npos)
            advance(c, Phase::newpw, c.userid + "\r");
        break;
    case Phase::newpw:
        if (c.text.find("Choose a password") != std::string::npos)
            advance(c, Phase::newpw2, o_.password + "\r");
        break;
    case Phase::newpw2:
        if (c.text.find("password again") != std::string::npos)
            advance(c, Phase::menu, o_.password + "\r");
        break;
    case Phase::menu:
        if (c.text.find("Your choice") == std::string::npos) break;
        if (c.role == Role::churn) {
            st_.churnup.add(now() - c.started);
            c.text.clear();
            c.phase = Phase::leaving;
            queue(c, "X\r");
        } else {
            advance(c, Phase::entering, "T\r");
        }
        break;
    case Phase::entering:
        if (c.text.find("You are in the teleconference") != std::string::npos) {
            st_.signup.add(now() - c.started);
            c.text.clear();
            c.text.shrink_to_fit();
            c.phase = Phase::ready;
            insetup_--;
            if (c.role == Role::member) sh_.members++;
            startsetups();
        }
        break;
    default: break;
    }
}

void Worker::advance(Client &c, Phase to, std::string_view send) {
    c.text.clear();
    c.phase = to;
    queue(c, send);
}

// A whole token arrived: the sender's own echo is not a delivery.
void Worker::delivered(Client &c, uint64_t t) {
    uint64_t sender = c.tokf[0], seq = c.tokf[1], stamp = c.tokf[2];
    size_t n = static_cast<size_t>(o_.clients);
    if (sender >= n || sender == static_cast<uint64_t>(c.idx) || stamp > t) return;
    if (o_.port2 && !listener(o_, c)) return;
    size_t local = static_cast<size_t>(&c - cl_.data());
    uint32_t &last = lastseq_[local * n + sender];
    if (seq <= last) st_.disorder++;
    if (seq > last) last = static_cast<uint32_t>(seq);
    uint64_t d = t - stamp;
    st_.delivery.add(d);
    {
        std::lock_guard<std::mutex> g(sec.mu);
        sec.delivery.add(d);
    }
    if (t <= sh_.tend)
        st_.delivered++;
    else
        st_.delivlate++;
    sh_.got++;
}

void Worker::sendline(Client &c) {
    c.linepending = false;
    if (c.phase != Phase::ready || !running_ || sh_.stopping) return;
    char buf[256];
    uint64_t t = now();
    int k = snprintf(buf, sizeof buf, "#%d.%u.%llu$", c.idx, c.seq + 1,
                     static_cast<unsigned long long>(t));
    if (k <= 0 || static_cast<size_t>(k) >= sizeof buf) return;
    size_t len = static_cast<size_t>(k);
    size_t want = static_cast<size_t>(o_.linebytes);
    for (size_t i = 0; len < want && len < sizeof buf - 2; i++)
        buf[len++] = static_cast<char>('a' + (c.seq + i) % 26);
    buf[len++] = '\r';
    // Owed before it can arrive, so that the drain never sees more got
    // than expected.
    int others = o_.port2 ? o_.clients / 2 : sh_.members.load() - 1;
    sh_.expected += static_cast<uint64_t>(std::max(others, 0));
    if (!queue(c, buf, len)) {
        sh_.expected -= static_cast<uint64_t>(std::max(others, 0));
        st_.skipped++;
        return;
    }
    c.seq++;
    st_.sent++;
    std::lock_guard<std::mutex> g(sec.mu);
    sec.sent++;
}

void Worker::sendprobe(Client &c) {
    if (c.phase != Phase::ready || c.probe != Probe::idle || !running_ || sh_.stopping) return;
    c.probesent = now();
    if (queue(c, "~", 1)) c.probe = Probe::echo;
}

void Worker::fire(const Timer &t) {
    Client &c = cl_[static_cast<size_t>(t.local)];
    if (sh_.stopping) return;
    switch (t.kind) {
    case Tk::line: {
        if (c.phase != Phase::ready) return;
        if (c.probe == Probe::idle)
            sendline(c);
        else
            c.linepending = true; // goes as soon as the probe is done
        uint64_t period = seconds(1.0 / o_.rate);
        uint64_t next = t.due + period;
        uint64_t n = now();
        if (next + period < n) next = n; // fell behind: no burst to catch up
        if (next < sh_.tend) timers_.push({next, t.local, Tk::line});
        break;
    }
    case Tk::probe: {
        if (c.phase != Phase::ready) return;
        // A probe still out (lost, or slow) is waited for, not stacked.
        sendprobe(c);
        uint64_t next = t.due + seconds(1.0 / o_.echorate);
        uint64_t n = now();
        if (next < n) next = n;
        if (next < sh_.tend) timers_.push({next, t.local, Tk::probe});
        break;
    }
    case Tk::churn:
        if (c.phase != Phase::closed) return;
        c.cycle++;
        // Prefix (at most 10), churner (at most 2 digits), cycle: within the
        // 20 characters of a User-ID for a million cycles.
        c.userid = o_.prefix + "c" + std::to_string(c.idx - o_.clients - o_.hostile) +
                   "n" + std::to_string(c.cycle);
        if (!connect(c)) {
            sh_.failure(c.userid + ": " + c.failure);
            timers_.push({now() + SEC / 10, t.local, Tk::churn});
        }
        break;
    }
}

void Worker::armtimer() {
    uint64_t due = timers_.empty() ? 0 : std::max<uint64_t>(timers_.top().due, 1);
    if (due == armed_) return;
    itimerspec its{};
    its.it_value.tv_sec = static_cast<time_t>(due / SEC);
    its.it_value.tv_nsec = static_cast<long>(due % SEC);
    timerfd_settime(tfd_, TFD_TIMER_ABSTIME, &its, nullptr);
    armed_ = due;
}

// Members and the hostile client sign up a few at a time.
void Worker::startsetups() {
    int ramp = std::max(1, o_.ramp / o_.threads);
    while (insetup_ < ramp && nextsetup_ < cl_.size()) {
        Client &c = cl_[nextsetup_++];
        if (c.role == Role::churn) continue;
        if (connect(c)) {
            insetup_++;
        } else {
            c.phase = Phase::closed;
            sh_.failure(c.userid + ": " + c.failure);
        }
    }
}

bool Worker::setupdone() const {
    if (nextsetup_ < cl_.size()) return false;
    for (const Client &c : cl_)
        if (c.role != Role::churn && c.phase != Phase::ready && c.phase != Phase::closed)
            return false;
    return true;
}

bool Worker::allclosed() const {
    for (const Client &c : cl_)
        if (c.fd >= 0) return false;
    return true;
}

// Runs the event loop until done() holds or the time is up; false when
// interrupted or the loop failed.
bool Worker::loop(uint64_t until, bool (Worker::*done)() const) {
    epoll_event evs[256];
    while (!interrupted) {
        if (done && (this->*done)()) return true;
        uint64_t t = now();
        if (t >= until) return true;
        while (!timers_.empty() && timers_.top().due <= t) {
            Timer tm = timers_.top();
            timers_.pop();
            fire(tm);
        }
        armtimer();
        uint64_t wait = std::min<uint64_t>(until - t, SEC / 10);
        int n = epoll_wait(ep_, evs, 256, static_cast<int>(wait / 1000000 + 1));
        if (n < 0 && errno != EINTR) {
            perror("kxload: epoll_wait");
            return false;
        }
        for (int i = 0; i < n; i++) {
            uint32_t key = evs[i].data.u32;
            if (key == TIMERKEY || key == WAKEKEY) {
                uint64_t v;
                if (read(key == TIMERKEY ? tfd_ : evfd_, &v, sizeof v) < 0) { /* nothing due */
                }
                if (key == TIMERKEY) armed_ = 0;
                continue;
            }
            Client &c = cl_[key];
            if (c.fd < 0) continue;
            uint32_t e = evs[i].events;
            if (c.phase == Phase::connecting) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err) {
                    c.failure = std::string("connect: ") + strerror(err);
                    closeclient(c, "cannot connect");
                } else if (o_.raw) {
                    // A raw relay has no dialogue: in the conversation at once.
                    st_.signup.add(now() - c.started);
                    c.phase = Phase::ready;
                    insetup_--;
                    if (c.role == Role::member) sh_.members++;
                    interest(c);
                    startsetups();
                } else {
                    c.phase = Phase::greet;
                    interest(c);
                }
            } else {
                if (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                    if (c.phase != Phase::flooding)
                        readable(c);
                    else if (e & (EPOLLHUP | EPOLLERR))
                        closeclient(c, "server ended the call");
                }
                if (c.fd >= 0 && (e & EPOLLOUT)) {
                    flush(c);
                    if (c.fd >= 0 && c.phase == Phase::flooding) flood(c);
                }
            }
            if (c.fd >= 0) continue;
            // A churner starts again at once, or after a pause when refused.
            if (c.role == Role::churn && running_ && !sh_.stopping)
                timers_.push(
                    {now() + (c.failure.empty() ? 0 : SEC / 10), static_cast<int>(key), Tk::churn});
            if (!running_) startsetups();
        }
    }
    return false;
}

// Every member, the hostile client and the churners start together.
void Worker::begin() {
    running_ = true;
    uint64_t t0 = sh_.t0;
    std::uniform_real_distribution<double> phase(0.0, 1.0);
    for (size_t i = 0; i < cl_.size(); i++) {
        Client &c = cl_[i];
        int k = static_cast<int>(i);
        if (c.role == Role::member && c.phase == Phase::ready) {
            if (o_.rate > 0 && !listener(o_, c))
                timers_.push({t0 + seconds(phase(rng_) / o_.rate), k, Tk::line});
            if (o_.echorate > 0)
                timers_.push({t0 + seconds(phase(rng_) / o_.echorate), k, Tk::probe});
        } else if (c.role == Role::hostile && c.phase == Phase::ready) {
            c.phase = Phase::flooding;
            interest(c);
        } else if (c.role == Role::churn) {
            timers_.push({t0, k, Tk::churn});
        }
    }
}

// Members leave the teleconference and log off; the server ends each call.
void Worker::logoff() {
    for (Client &c : cl_) {
        if (c.fd < 0) continue;
        if (c.role != Role::member || c.phase != Phase::ready) {
            closeclient(c, nullptr);
            continue;
        }
        sh_.members--;
        c.phase = Phase::leaving;
        if (o_.raw || !queue(c, "X\rX\r")) closeclient(c, nullptr);
    }
    loop(now() + 10 * SEC, &Worker::allclosed);
    closeall();
}

void Worker::main() {
    uint64_t s0 = now();
    startsetups();
    loop(s0 + seconds(o_.setuptime), &Worker::setupdone);
    bool ok = setupdone();
    for (const Client &c : cl_)
        if (c.role != Role::churn && c.phase != Phase::ready) ok = false;
    {
        std::lock_guard<std::mutex> g(sh_.mu);
        sh_.settingup--;
        if (!ok) sh_.stage = ABORT;
    }
    sh_.cv.notify_all();
    // Lines of the others may arrive before the start; they are answered
    // like any other output.
    loop(UINT64_MAX, &Worker::started);
    if (sh_.stage != RUN) {
        closeall();
        return;
    }
    begin();
    loop(sh_.tend, nullptr);
    sh_.stopping = true;
    // Churners still signing up are let go; lines under way are waited for.
    for (Client &c : cl_)
        if (c.role == Role::churn) closeclient(c, nullptr);
    loop(sh_.tend + seconds(o_.drain), &Worker::drained);
    running_ = false;
    logoff();
}

// ---- Report ----

// utime + stime of a process in seconds, -1 when unknown.
double tickcpu(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (!f) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // Fields after the command name, which may hold blanks and parentheses.
    char *p = strrchr(buf, ')');
    if (!p) return -1;
    unsigned long long ut = 0, stt = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &stt) != 2)
        return -1;
    return static_cast<double>(ut + stt) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A process's CPU time in seconds: the scheduler's run time of each of its
// threads (nanoseconds, where clock ticks would blur a short run), else the
// clock ticks of /proc/PID/stat; -1 when unknown.
double cputime(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR *d = opendir(path);
    if (!d) return tickcpu(pid);
    unsigned long long ns = 0;
    bool any = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char sp[320];
        snprintf(sp, sizeof sp, "/proc/%d/task/%s/schedstat", pid, e->d_name);
        FILE *f = fopen(sp, "r");
        if (!f) continue;
        unsigned long long t = 0;
        if (fscanf(f, "%llu", &t) == 1) {
            ns += t;
            any = true;
        }
        fclose(f);
    }
    closedir(d);
    return any ? static_cast<double>(ns) / 1e9 : tickcpu(pid);
}

double selfcpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ms(uint64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

void histline(const char *name, const Hist &h) {
    printf("%-18s p50 %9.3f  p95 %9.3f  p99 %9.3f  max %9.3f ms  (%llu samples)\n", name,
           ms(h.quantile(0.50)), ms(h.quantile(0.95)), ms(h.quantile(0.99)), ms(h.max()),
           static_cast<unsigned long long>(h.count()));
}

// One timeline line: the figures of the second that ended at t.
void timeline(std::vector<std::unique_ptr<Worker>> &ws, double t) {
    Hist d, e;
    uint64_t sent = 0;
    for (auto &w : ws) {
        std::lock_guard<std::mutex> g(w->sec.mu);
        d.merge(w->sec.delivery);
        e.merge(w->sec.echo);
        sent += w->sec.sent;
        w->sec.delivery.clear();
        w->sec.echo.clear();
        w->sec.sent = 0;
    }
    fprintf(stderr,
            "t=%4.0fs sent %6llu delivered %8llu latency p50 %8.3f p99 %8.3f max %8.3f ms"
            "  echo p99 %8.3f max %8.3f ms\n",
            t, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(d.count()),
            ms(d.quantile(0.5)), ms(d.quantile(0.99)), ms(d.max()), ms(e.quantile(0.99)),
            ms(e.max()));
}

struct Cpu {
    double setup = -1, run = -1, self = 0;
};

void report(const Options &o, const Shared &sh, const Stats &st, double setupsecs, double d,
            const Cpu &cpu) {
    std::string extra;
    if (o.hostile) extra += " + " + std::to_string(o.hostile) + " hostile";
    if (o.churn) extra += " + " + std::to_string(o.churn) + " churning";
    printf("kxload: %d clients%s to %s:%d, %d threads, %.1f s, %.2f lines/s each of %d bytes, "
           "%.2f echo probes/s each\n",
           o.clients, extra.c_str(), o.host.c_str(), o.port, o.threads, d, o.rate, o.linebytes,
           o.echorate);
    printf("set-up: %llu signed up and in the teleconference in %.2f s\n",
           static_cast<unsigned long long>(st.signup.count()), setupsecs);
    histline("sign-up to tele", st.signup);
    uint64_t got = st.delivered + st.delivlate, expected = sh.expected.load();
    uint64_t lost = expected > got ? expected - got : 0;
    printf("lines: sent %llu (%.1f/s), %llu not sent (own output backed up)\n",
           static_cast<unsigned long long>(st.sent), static_cast<double>(st.sent) / d,
           static_cast<unsigned long long>(st.skipped));
    printf("deliveries: expected %llu, delivered %llu in the run (%.1f lines/s) + %llu in the "
           "drain, missing %llu, out of order %llu\n",
           static_cast<unsigned long long>(expected), static_cast<unsigned long long>(st.delivered),
           static_cast<double>(st.delivered) / d, static_cast<unsigned long long>(st.delivlate),
           static_cast<unsigned long long>(lost), static_cast<unsigned long long>(st.disorder));
    printf("bytes: members received %llu (%.1f kB/s), members sent %llu (%.1f kB/s)\n",
           static_cast<unsigned long long>(st.bytesin),
           static_cast<double>(st.bytesin) / d / 1000.0,
           static_cast<unsigned long long>(st.bytesout),
           static_cast<double>(st.bytesout) / d / 1000.0);
    histline("delivery latency", st.delivery);
    histline("echo latency", st.echo);
    if (o.hostile)
        printf("hostile: flooded %llu bytes of \"%s\" (%.1f MB/s) and read nothing\n",
               static_cast<unsigned long long>(st.floodbytes), o.flood->name,
               static_cast<double>(st.floodbytes) / d / 1e6);
    if (o.churn) {
        printf("churn: %llu sign-up and log-off cycles (%.1f/s)\n",
               static_cast<unsigned long long>(st.churncycles),
               static_cast<double>(st.churncycles) / d);
        histline("churn sign-up", st.churnup);
    }
    if (st.lostclients) printf("members whose call ended during the run: %d\n", st.lostclients);
    for (const std::string &f : sh.failures)
        printf("failure: %s\n", f.c_str());
    if (o.serverpid) {
        if (cpu.setup >= 0 && cpu.run >= 0)
            printf("server cpu: %.3f s in set-up, %.4f s in the run (%.1f%% of one core)\n",
                   cpu.setup, cpu.run, 100.0 * cpu.run / d);
        else
            printf("server cpu: not readable from /proc/%d/stat\n", o.serverpid);
    }
    printf("kxload cpu: %.2f s in all\n", cpu.self);
}

bool resolve(const Options &o, Shared &sh) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    std::string port = std::to_string(o.port);
    int rc = getaddrinfo(o.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || !res) {
        fprintf(stderr, "kxload: %s: %s\n", o.host.c_str(), gai_strerror(rc));
        return false;
    }
    memcpy(&sh.addr, res->ai_addr, res->ai_addrlen);
    sh.addrlen = res->ai_addrlen;
    freeaddrinfo(res);
    if (o.port2) {
        sh.addr2 = sh.addr;
        sh.addrlen2 = sh.addrlen;
        uint16_t p2 = htons(static_cast<uint16_t>(o.port2));
        if (sh.addr2.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in *>(&sh.addr2)->sin_port = p2;
        else
            reinterpret_cast<sockaddr_in6 *>(&sh.addr2)->sin6_port = p2;
    }
    if (o.spread && sh.addr.ss_family != AF_INET) {
        fprintf(stderr, "kxload: --spread needs an IPv4 loopback server address\n");
        return false;
    }
    return true;
}

bool fdlimit(const Options &o) {
    rlimit rl{};
    rlim_t need = static_cast<rlim_t>(o.clients + o.churn + 16 + 4 * o.threads);
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0 || rl.rlim_cur >= need) return true;
    rl.rlim_cur = std::min(need, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur >= need) return true;
    fprintf(stderr, "kxload: needs %llu open files, the limit is %llu\n",
            static_cast<unsigned long long>(need), static_cast<unsigned long long>(rl.rlim_cur));
    return false;
}

int run(const Options &o) {
    Shared sh(o);
    if (!resolve(o, sh) || !fdlimit(o)) return 1;
    std::vector<std::unique_ptr<Worker>> ws;
    for (int i = 0; i < o.threads; i++)
        ws.push_back(std::make_unique<Worker>(sh, i));
    // Clients go round the workers; the hostile client and the churners too.
    int total = o.clients + o.hostile + o.churn;
    for (int i = 0; i < total; i++) {
        Client c;
        c.idx = i;
        if (i < o.clients) {
            c.userid = o.prefix + "u" + std::to_string(i);
        } else if (i < o.clients + o.hostile) {
            c.role = Role::hostile;
            c.userid = o.prefix + "h" + std::to_string(i - o.clients);
        } else {
            c.role = Role::churn;
            c.phase = Phase::closed;
        }
        ws[static_cast<size_t>(i % o.threads)]->add(std::move(c));
    }
    for (auto &w : ws)
        if (!w->open()) {
            perror("kxload: epoll");
            return 1;
        }

    Cpu cpu;
    double c0 = o.serverpid ? cputime(o.serverpid) : 0;
    uint64_t s0 = now();
    sh.settingup = o.threads;
    std::vector<std::thread> th;
    for (auto &w : ws)
        th.emplace_back([&w] { w->main(); });
    {
        std::unique_lock<std::mutex> g(sh.mu);
        sh.cv.wait(g, [&] { return sh.settingup == 0; });
    }
    double setupsecs = secs(now() - s0);
    double c1 = o.serverpid ? cputime(o.serverpid) : 0;
    bool ok = sh.stage.load() != ABORT && !interrupted;
    if (ok) {
        sh.t0 = now();
        sh.tend = sh.t0 + seconds(o.duration);
        sh.stage = RUN;
    } else {
        sh.stage = ABORT;
    }
    for (auto &w : ws)
        w->wake();
    if (ok) {
        // The main thread keeps the timeline and takes the server's CPU time
        // at the end of the talking.
        uint64_t next = sh.t0 + SEC;
        std::unique_lock<std::mutex> g(sh.mu);
        while (!interrupted && now() < sh.tend) {
            uint64_t until = std::min(next, sh.tend);
            sh.cv.wait_for(g, std::chrono::nanoseconds(until - std::min(until, now())));
            if (now() < next) continue;
            if (o.timeline) timeline(ws, secs(next - sh.t0));
            next += SEC;
        }
    }
    double c2 = o.serverpid ? cputime(o.serverpid) : 0;
    // Rates are per second of talking; SIGINT may have cut it short.
    double ran = ok ? std::max(secs(std::min(now(), sh.tend) - sh.t0), 1e-3) : 0;
    for (auto &t : th)
        t.join();
    if (!ok) {
        int ready = 0;
        for (auto &w : ws)
            ready += static_cast<int>(w->stats().signup.count());
        fprintf(stderr, "kxload: only %d of %d clients reached the teleconference in %.1f s\n",
                ready, o.clients + o.hostile, setupsecs);
        for (const std::string &f : sh.failures)
            fprintf(stderr, "kxload: failure: %s\n", f.c_str());
        return 1;
    }
    Stats all;
    for (auto &w : ws)
        all.merge(w->stats());
    if (c0 >= 0 && c1 >= 0) cpu.setup = c1 - c0;
    if (c1 >= 0 && c2 >= 0) cpu.run = c2 - c1;
    cpu.self = selfcpu();
    report(o, sh, all, setupsecs, ran, cpu);
    return interrupted ? 1 : 0;
}

} // namespace
} // namespace kxload

int main(int argc, char **argv) {
    kxload::Options o;
    int rc = kxload::parse(argc, argv, o);
    if (rc) return rc == 1 ? 0 : 2;
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = kxload::onsig;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return kxload::run(o);
}
