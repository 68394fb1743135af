// Console, audit and monitor logs: the console goes to standard error and
// console.log, traffic audits to audit.log, the protocol trace of the watched
// channel (whomon) to monitor.log.  Every line begins with a time stamp.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "host/core/core.h"

int whomon = -1;
int actdet; // the module clears it after reading; the host does not use it

static FILE *conlog, *audlog, *monlog;
static bool isrunning;

namespace {

// Log lines are one line each: control bytes a peer or a text may bring in
// become '.', so nobody can forge a line or a terminal sequence in a log.
std::string clean(const char *s) {
    std::string out;
    for (; s && *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        out += (c < 0x20 || c == 0x7f) ? '.' : static_cast<char>(c);
    }
    return out;
}

void put(FILE *f, const std::string &line) {
    if (!f) return;
    fputs(line.c_str(), f);
    fputc('\n', f);
}

FILE *openlog(const std::string &path, std::string &err) {
    FILE *f = fopen(path.c_str(), "a");
    if (!f) {
        err = path + ": cannot open: " + strerror(errno);
        return nullptr;
    }
    setvbuf(f, nullptr, _IOLBF, 0);
    return f;
}

std::string logpath(const std::string &set, const char *name) {
    if (!set.empty()) return set;
    const std::string &d = kx::settings().datadir;
    return (d.empty() ? std::string(".") : d) + "/" + name;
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

} // namespace

ftsrou ftscope = trace;

namespace core {

std::string stamp() {
    char buf[32];
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

bool openlogs(std::string &err) {
    closelogs();
    const Limits &l = limits();
    if (!(conlog = openlog(logpath(l.console_log, "console.log"), err))) return false;
    if (!(audlog = openlog(logpath(l.audit_log, "audit.log"), err))) return false;
    if (!(monlog = openlog(logpath(l.monitor_log, "monitor.log"), err))) return false;
    return true;
}

void closelogs() {
    for (FILE **f : {&conlog, &audlog, &monlog}) {
        if (*f) fclose(*f);
        *f = nullptr;
    }
}

// A peer can provoke console lines (a notice per negotiation it sends), so
// each title may write at most CONBURST lines in CONWINDOW seconds; the rest
// are counted and reported once the window has passed.  Titles are the
// program's own texts, so the table stays small.
namespace {
const int CONBURST = 20;
const time_t CONWINDOW = 10;
struct Window {
    time_t start = 0;
    int lines = 0;
    long dropped = 0;
};
std::map<std::string, Window> windows;
} // namespace

void conline(const char *title, const char *detail) {
    std::string t = clean(title);
    Window &w = windows[t];
    time_t now = time(nullptr);
    if (now - w.start >= CONWINDOW) {
        if (w.dropped) {
            std::string note = stamp() + " [" + t + "] " + std::to_string(w.dropped) +
                               " more such lines not shown";
            put(stderr, note);
            put(conlog, note);
        }
        w = Window{now, 0, 0};
    }
    if (++w.lines > CONBURST) {
        w.dropped++;
        return;
    }
    std::string line = stamp() + " [" + t + "] " + clean(detail);
    put(stderr, line);
    put(conlog, line);
}

void auditline(const char *text) {
    put(audlog, stamp() + " " + clean(text));
}

void monline(const char *text) {
    put(monlog, stamp() + " " + clean(text));
}

void (*onfatal)();

void setrunning(bool on) {
    isrunning = on;
}
bool running() {
    return isrunning;
}

void fatal(const std::string &msg) {
    if (isrunning) {
        conline("CONFIGURATION", msg.c_str());
        return;
    }
    put(conlog, stamp() + " [CONFIGURATION] " + clean(msg.c_str()));
    fprintf(stderr, "kxserver: %s\n", msg.c_str());
    if (void (*stop)() = onfatal) {
        onfatal = nullptr;
        stop();
    }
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
