// Console, audit and monitor logs: the console goes to standard error and
// console.log, traffic audits to audit.log, the protocol trace of the watched
// channel (whomon) to monitor.log.  Every line begins with a time stamp.
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <event2/event.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <initializer_list>
#include <thread>
#include <unistd.h>

#include "host/core/core.h"

int whomon = -1;
int actdet; // the module clears it after reading; the host does not use it

static bool isrunning;

namespace {

// Log lines are one line each: control bytes a peer or a text may bring in
// become '.', so nobody can forge a line or a terminal sequence in a log.
std::string clean(const char *s) {
    std::string out(s ? s : "");
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
    return out;
}

// The time stamp, made once a second (per thread): a busy second writes
// many lines.
const char *stampnow() {
    thread_local time_t last = -1;
    thread_local char buf[32];
    time_t t = time(nullptr);
    if (t != last) {
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        last = t;
    }
    return buf;
}

// The stamp, then the parts cleaned as clean() does, appended to out.
void stampinto(std::string &out, std::initializer_list<std::string_view> parts) {
    const char *st = stampnow();
    size_t n = strlen(st) + 2;
    for (std::string_view p : parts)
        n += p.size();
    out.reserve(out.size() + n);
    out += st;
    out += ' ';
    size_t from = out.size();
    for (std::string_view p : parts)
        out += p;
    for (size_t i = from; i < out.size(); i++)
        if (static_cast<unsigned char>(out[i]) < 0x20 || out[i] == 0x7f) out[i] = '.';
}

// A log line made in one buffer, room left for the line end.
std::string stamped(std::initializer_list<std::string_view> parts) {
    std::string out;
    stampinto(out, parts);
    return out;
}

// Writes all of p; false with errno set when the descriptor fails, with
// *done (when given) the bytes it wrote before.  wait: a descriptor that is
// non-blocking is waited on (the standard error writer, which may block);
// otherwise EAGAIN is a failure.
bool writeall(int fd, const char *p, size_t n, bool wait, size_t *done = nullptr) {
    if (done) *done = 0;
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            if (done) *done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait) {
            pollfd pf{fd, POLLOUT, 0};
            poll(&pf, 1, 1000);
            continue;
        }
        if (w == 0) errno = EIO;
        return false;
    }
    return true;
}

// Standard error, written by a thread of its own so that a terminal that is
// gone, a pipe nobody reads or a suspended terminal never holds up the event
// loop.  Lines wait in a bounded buffer; what does not fit is counted and the
// count written once the writer catches up.  After a write fails (EPIPE, EIO,
// a closed descriptor) nothing more is written there: the logs keep it all.
class Errout {
  public:
    void line(const std::string &s) {
        std::unique_lock<std::mutex> lk(m);
        if (dead) return;
        if (!started) {
            started = true;
            try {
                std::thread(&Errout::run, this).detach();
            } catch (const std::system_error &) {
                dead = true; // no thread: the console goes to console.log only
                return;
            }
        }
        if (pending.size() + s.size() + 1 > cap) {
            dropped++;
            return;
        }
        bool was = pending.empty();
        pending += s;
        pending += '\n';
        // A writer that is resting after a write takes the line when it wakes.
        if (was && !resting) wake.notify_one();
    }

    // Waits at most ms for what is queued to be written.
    void flush(int ms) {
        std::unique_lock<std::mutex> lk(m);
        hurry = true;
        wake.notify_one();
        idle.wait_for(lk, std::chrono::milliseconds(ms),
                      [&] { return dead || (pending.empty() && !dropped && !writing); });
        hurry = false;
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            wake.wait(lk, [&] { return !pending.empty() || dropped; });
            std::string out;
            out.swap(pending);
            if (dropped) {
                out += core::stamp() + " [KXSERVER] " + std::to_string(dropped) +
                       " console lines not shown here (standard error was blocked); "
                       "console.log has them\n";
                dropped = 0;
            }
            writing = true;
            lk.unlock();
            bool ok = writeall(STDERR_FILENO, out.data(), out.size(), true);
            lk.lock();
            writing = false;
            if (!ok) {
                dead = true;
                pending.clear();
            }
            if (dead || pending.empty()) idle.notify_all();
            if (dead) return;
            // Rest a little after each write, so that the lines of a busy
            // stretch (a thousand calls a second) leave in a few writes and
            // the event loop wakes this thread a few times rather than at
            // every line.
            resting = true;
            wake.wait_for(lk, rest, [&] { return hurry; });
            resting = false;
        }
    }

    static constexpr std::chrono::milliseconds rest{20};

    static const size_t cap = 65536;
    std::mutex m;
    std::condition_variable wake, idle;
    std::string pending;
    long dropped = 0;
    bool started = false, writing = false, dead = false, resting = false, hurry = false;
};

// Never destroyed: the writer thread may still be blocked in a write when the
// process exits.
Errout &errout() {
    static Errout *e = new Errout;
    return *e;
}

// One log file, a whole line per write on a descriptor opened for appending.
// A failed write (a full device) is reported once, on standard error and in
// the console; lines are counted as lost until a write succeeds again.
struct Logfile {
    const char *name, *kind;
    std::string path;
    int fd = -1;
    bool failing = false;
    long lost = 0;
};
enum { CONLOG, AUDLOG, MONLOG, NLOGS };
Logfile logs[NLOGS] = {{"console.log", "console", "", -1, false, 0},
                       {"audit.log", "audit", "", -1, false, 0},
                       {"monitor.log", "monitor", "", -1, false, 0}};

void report(const std::string &detail);

// Writes n whole lines, each ending in '\n', in one write; false when they
// were not written.
bool putlines(Logfile &l, const std::string &s, long n) {
    if (l.fd < 0) return false;
    size_t done = 0;
    if (writeall(l.fd, s.data(), s.size(), false, &done)) {
        if (l.failing) {
            l.failing = false;
            report(l.path + ": the " + l.kind + " log is written again; " + std::to_string(l.lost) +
                   " lines were lost");
            l.lost = 0;
        }
        return true;
    }
    int err = errno;
    // A line cut short (a full device) is taken back: written again later
    // (the audit lines of charges are), it is whole.  The file is appended
    // to, so its part ends the file.
    struct stat st;
    if (done > 0 && fstat(l.fd, &st) == 0 && st.st_size >= static_cast<off_t>(done)) {
        int rc = ftruncate(l.fd, st.st_size - static_cast<off_t>(done));
        (void)rc;
    }
    l.lost += n;
    if (!l.failing) {
        l.failing = true;
        report(l.path + ": cannot write the " + l.kind + " log: " + strerror(err) +
               "; its lines are lost until it can be written again");
    }
    return false;
}

bool put(Logfile &l, std::string s) {
    if (l.fd < 0) return false;
    s += '\n';
    return putlines(l, s, 1);
}

// Audit lines whose writing nobody waits on (the call log) are gathered
// while the event loop runs and written together AUDITMS after the first of
// them, at once when AUDITCAP bytes wait, and before any audit line that is
// written at once, so the file keeps their order.  A busy server then writes
// its call log in a few writes a second instead of two a call.  A stop asked
// for, a log rotation and the end of the loop (auditdetach) write them; a
// kill of the process loses what is gathered.
const int AUDITMS = 20;
const size_t AUDITCAP = 16384;
std::string audq;
long audn;
event *audtimer;
event_base *audbase;

void audflush() {
    if (audtimer) event_del(audtimer);
    if (audq.empty()) return;
    putlines(logs[AUDLOG], audq, audn);
    audq.clear();
    audn = 0;
}

void audtimercb(evutil_socket_t, short, void *) {
    audflush();
}

// Gathering needs the loop running (a stop asked for ends it) and its timer.
bool audgather() {
    if (!core::base || !core::running() || logs[AUDLOG].fd < 0 ||
        event_base_got_break(core::base))
        return false;
    if (audbase != core::base) {
        if (audtimer) event_free(audtimer);
        audtimer = evtimer_new(core::base, audtimercb, nullptr);
        audbase = audtimer ? core::base : nullptr;
    }
    return audtimer != nullptr;
}

// A gathered line is made straight into the gathered text.
void audsoon(std::initializer_list<std::string_view> parts) {
    if (!audgather()) {
        audflush();
        put(logs[AUDLOG], stamped(parts));
        return;
    }
    if (audq.empty()) {
        timeval tv{0, AUDITMS * 1000};
        event_add(audtimer, &tv);
    }
    stampinto(audq, parts);
    audq += '\n';
    audn++;
    if (audq.size() >= AUDITCAP) audflush();
}

// A log's own trouble, past the console's rate limit: losing lines is never
// itself a line that may be dropped.
void report(const std::string &detail) {
    std::string line = core::stamp() + " [LOG FILE] " + clean(detail.c_str());
    put(logs[CONLOG], line);
    errout().line(line);
}

std::string logpath(const std::string &set, const char *name) {
    if (!set.empty()) return set;
    const std::string &d = kx::settings().datadir;
    return (d.empty() ? std::string(".") : d) + "/" + name;
}

int openlog(const std::string &path, std::string &err) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) err = path + ": cannot open: " + strerror(errno);
    return fd;
}

// Opens every log afresh into fds; false (none left open) when one cannot be.
bool openall(int (&fds)[NLOGS], std::string (&paths)[NLOGS], std::string &err) {
    const core::Limits &l = core::limits();
    const std::string *set[NLOGS] = {&l.console_log, &l.audit_log, &l.monitor_log};
    for (int i = 0; i < NLOGS; i++)
        fds[i] = -1;
    for (int i = 0; i < NLOGS; i++) {
        paths[i] = logpath(*set[i], logs[i].name);
        if ((fds[i] = openlog(paths[i], err)) < 0) {
            for (int j = 0; j < i; j++)
                close(fds[j]);
            return false;
        }
    }
    return true;
}

// The monitor's trace routine: kind 5 a text line, kind 1 a data record shown
// as hex, 16 bytes to a line.
void trace(int kind, ...) {
    va_list ap;
    va_start(ap, kind);
    if (kind == FTSTXT) {
        const char *t = va_arg(ap, const char *);
        core::monline((std::string("chan ") + std::to_string(whomon) + "  " + clean(t)).c_str());
    } else if (kind == FTSDAT) {
        const unsigned char *p = va_arg(ap, const unsigned char *);
        int n = va_arg(ap, int);
        if (n < 0 || !p) n = 0;
        std::string line =
            "chan " + std::to_string(whomon) + "  data " + std::to_string(n) + " bytes";
        if (n == 0) core::monline(line.c_str());
        for (int i = 0; i < n; i += 16) {
            std::string row = line;
            char hx[4];
            for (int j = i; j < n && j < i + 16; j++) {
                snprintf(hx, sizeof hx, " %02X", p[j]);
                row += hx;
            }
            core::monline(row.c_str());
        }
    }
    va_end(ap);
}

// A peer can provoke console lines (a notice per negotiation it sends), so
// each title may write at most CONBURST lines in CONWINDOW seconds.  The rest
// are counted, and the count is written when the window ends (logtick) or the
// logs close, whichever comes first.  Titles are the program's own texts, so
// the table stays small.
const int CONBURST = 20;
const time_t CONWINDOW = 10;
struct Window {
    time_t start = 0;
    int lines = 0;
    long dropped = 0;
};
std::map<std::string, Window, std::less<>> windows;

// The file first: whoever sees a line on standard error (written by another
// thread, perhaps at once) finds it in console.log already.
void conwrite(const std::string &line) {
    put(logs[CONLOG], line);
    errout().line(line);
}

void dropnote(const std::string &title, Window &w) {
    if (!w.dropped) return;
    conwrite(core::stamp() + " [" + title + "] " + std::to_string(w.dropped) +
             " more such lines not shown");
    w.dropped = 0;
}

} // namespace

ftsrou ftscope = trace;

namespace core {

std::string stamp() {
    return stampnow();
}

const char *oserror(int e) {
    if (const char *t = strerrordesc_np(e)) return t;
    thread_local char buf[32];
    snprintf(buf, sizeof buf, "Unknown error %d", e);
    return buf;
}

bool openlogs(std::string &err) {
    closelogs();
    int fds[NLOGS];
    std::string paths[NLOGS];
    if (!openall(fds, paths, err)) return false;
    for (int i = 0; i < NLOGS; i++) {
        logs[i].fd = fds[i];
        logs[i].path = paths[i];
        logs[i].failing = false;
        logs[i].lost = 0;
    }
    return true;
}

bool reopenlogs(std::string &err) {
    audflush();
    int fds[NLOGS];
    std::string paths[NLOGS];
    if (!openall(fds, paths, err)) return false;
    for (int i = 0; i < NLOGS; i++) {
        Logfile &l = logs[i];
        if (l.fd >= 0) close(l.fd);
        l.fd = fds[i];
        std::string was = l.path;
        l.path = paths[i];
        if (l.failing) {
            l.failing = false;
            report(was + ": the " + l.kind + " log was reopened; " + std::to_string(l.lost) +
                   " lines were lost before");
        }
        l.lost = 0;
    }
    return true;
}

void logtick() {
    time_t now = time(nullptr);
    for (auto &[title, w] : windows)
        if (w.dropped && now - w.start >= CONWINDOW) dropnote(title, w);
}

void writeheld() {
    for (auto &[title, w] : windows)
        dropnote(title, w);
}

void closelogs() {
    writeheld();
    windows.clear();
    auditdetach();
    for (Logfile &l : logs) {
        if (l.fd >= 0) close(l.fd);
        l.fd = -1;
    }
    errflush();
}

void errtext(const std::string &line) {
    errout().line(line);
}

void errflush() {
    errout().flush(2000);
}

void conline(const char *title, const char *detail) {
    // A title is found as it is; one with control bytes under its cleaned
    // form, which is what the table keeps.
    std::string_view t = title ? title : "";
    auto it = windows.find(t);
    if (it == windows.end()) it = windows.try_emplace(clean(title)).first;
    Window &w = it->second;
    time_t now = time(nullptr);
    if (now - w.start >= CONWINDOW) {
        dropnote(it->first, w);
        w = Window{now, 0, 0};
    }
    if (++w.lines > CONBURST) {
        w.dropped++;
        return;
    }
    conwrite(stamped({"[", it->first, "] ", detail ? detail : ""}));
}

bool auditline(const char *text) {
    audflush();
    return put(logs[AUDLOG], stamped({text ? text : ""}));
}

bool auditline(const char *title, const std::string &detail) {
    audflush();
    return put(logs[AUDLOG], stamped({title ? title : "", ": ", detail}));
}

void auditsoon(const char *title, const std::string &detail) {
    audsoon({title ? title : "", ": ", detail});
}

void auditdetach() {
    audflush();
    if (audtimer) event_free(audtimer);
    audtimer = nullptr;
    audbase = nullptr;
}

void monline(const char *text) {
    put(logs[MONLOG], stamp() + " " + clean(text));
}

void (*onfatal)();

void setrunning(bool on) {
    isrunning = on;
}
bool running() {
    return isrunning;
}

void startfault(const char *title, const std::string &msg) {
    put(logs[CONLOG], stamp() + " [" + clean(title) + "] " + clean(msg.c_str()));
    errtext("kxserver: " + msg);
}

void fatal(const std::string &msg) {
    if (isrunning) {
        conline("CONFIGURATION", msg.c_str());
        return;
    }
    startfault("CONFIGURATION", msg);
    if (void (*stop)() = onfatal) {
        onfatal = nullptr;
        stop();
    }
    closelogs();
    exit(2);
}

} // namespace core

namespace kx {

void console(const char *title, const char *detail) {
    core::conline(title, detail);
}

void audit(const char *text, int32_t bytes) {
    core::auditline(
        (std::string(text ? text : "") + ": " + std::to_string(bytes) + " bytes").c_str());
}

} // namespace kx

void shocst(const char *title, const char *fmt, ...) {
    char detail[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(detail, sizeof detail, fmt ? fmt : "", ap);
    va_end(ap);
    core::conline(title ? title : "", detail);
}
