// kxserver: reads its settings, takes its data directory, opens its logs,
// starts the host server and the Telnet module, and runs the event loop in the
// foreground until SIGINT or SIGTERM (the orderly stop); SIGHUP reopens the logs.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <event2/event.h>

#include "daemon/keltntd.h"
#include "host/core/core.h"
#include "host/core/tls.h"
#include "host/server/control.h"
#include "host/server/status.h"

#ifndef KX_VERSION
#define KX_VERSION "0"
#endif

namespace {

const char usage[] =
    "usage: kxserver [options]\n"
    "  --config DIR   read kxserver.toml, kxserver.mcv, keltntd.mcv and keltntd.mdf\n"
    "                 from DIR (default: the configuration built into kxserver)\n"
    "  --data DIR     where the accounts database and the logs live\n"
    "                 (default ./kxdata)\n"
    "  --port N       listen for Telnet on port N instead of TNTPRT\n"
    "                 (0: any free port)\n"
    "  --monitor N    trace the Telnet protocol of channel N to monitor.log\n"
    "  --check        check that a start would serve: the configuration, the data\n"
    "                 directory, the database and the Telnet port; nothing listens\n"
    "  --help         show this text\n"
    "  --version      show the version\n";

// Exit statuses: 2 a fault in the configuration (a restart would not mend
// it), 1 a start that may succeed later (port or data directory in use).
const int BADCONF = 2, NOSTART = 1;

int fail(const std::string &msg, int status = BADCONF) {
    core::errtext("kxserver: " + msg);
    core::errflush();
    return status;
}

bool number(const char *s, long min, long max, int &out) {
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || end == s || *end || v < min || v > max) return false;
    out = static_cast<int>(v);
    return true;
}

// Creates the data directory and its parents, readable only by kxserver's user.
bool makedirs(const std::string &dir, std::string &err) {
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        path = dir.substr(0, pos);
        if (path.empty()) continue;
        if (mkdir(path.c_str(), 0750) < 0 && errno != EEXIST) {
            err = path + ": cannot create: " + strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (stat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
        err = dir + ": not a directory";
        return false;
    }
    return true;
}

// Descriptors 0 to 2 stay open (on /dev/null when the parent closed them),
// so that no log or database file is ever opened on one and takes in what is
// meant for standard error.
void stdfds() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

// One server per data directory: an exclusive lock on kxserver.lock, held
// through its descriptor until the process ends.  The file names the holder's
// process for the message another server shows.  -1, with err, when taken.
int lockdata(const std::string &dir, std::string &err) {
    std::string path = dir + "/kxserver.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        err = path + ": cannot open: " + strerror(errno);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        int e = errno;
        char pid[24] = "";
        ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
        pid[n > 0 ? n : 0] = 0;
        pid[strcspn(pid, "\n")] = 0;
        close(fd);
        if (e == EWOULDBLOCK)
            err = "data directory " + dir + " is in use by another kxserver" +
                  (*pid ? std::string(" (process ") + pid + ")" : std::string());
        else
            err = path + ": cannot lock: " + strerror(e);
        return -1;
    }
    std::string me = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) < 0 || pwrite(fd, me.data(), me.size(), 0) < 0) {
        // The lock holds all the same; only the message of a second server is poorer.
    }
    return fd;
}

event_base *loop;
bool stopasked;

void sigcb(evutil_socket_t sig, short, void *) {
    kx::requeststop(sig == SIGINT ? "SIGINT: stopping" : "SIGTERM: stopping");
}

// Log rotation: every log is opened afresh; settings, texts and users stay.
void hupcb(evutil_socket_t, short, void *) {
    std::string err;
    if (core::reopenlogs(err))
        core::conline("KXSERVER", "SIGHUP: logs reopened");
    else
        core::conline("KXSERVER", ("SIGHUP: logs not reopened: " + err).c_str());
    core::tls::reload();
}

void tickcb(evutil_socket_t, short, void *) {
    kx::server_tick();
    core::tcptick();
    core::logtick();
}

// Why a start with this outcome of the module's start-up would serve nobody,
// and the exit status for it; "" when it serves.
std::string noservice(int &status) {
    const core::Listener *l = core::listener("Telnet");
    status = BADCONF;
    if (!l) {
        if (!core::hasconf("keltntd.mdf"))
            return core::confname("keltntd.mdf") + " is missing: the Telnet module does not serve";
        return "Telnet is off and so are its refusals (TNTONL and TNTREJ of keltntd.mcv): "
               "nothing listens";
    }
    if (!l->ok) {
        status = NOSTART;
        return "Telnet cannot listen on " + l->where + ": " + l->error;
    }
    const core::Listener *t = core::listener("Telnet/TLS");
    if (t && !t->ok) {
        status = NOSTART;
        return "Telnet/TLS cannot listen on " + t->where + ": " + t->error;
    }
    if (core::checkonly && !tntonl)
        return "Telnet is off (TNTONL of keltntd.mcv): every caller would be refused";
    if (core::checkonly && core::mcvnumber("keltntd.mcv", 8, 0) == 0)
        return "no Telnet session is allowed (TNTMAX of keltntd.mcv is 0): every caller would "
               "be refused";
    return "";
}

} // namespace

void kx::requeststop(const char *why) {
    if (stopasked || !loop) return;
    stopasked = true;
    core::conline("KXSERVER", why ? why : "stopping");
    event_base_loopbreak(loop);
}

int main(int argc, char **argv) {
    // A console whose reader is gone must not end the server: writes fail instead.
    signal(SIGPIPE, SIG_IGN);
    // Until the event loop takes SIGHUP over, a hang-up must not end a start.
    signal(SIGHUP, SIG_IGN);
    stdfds();
    std::string config, data = "kxdata";
    int port = -1, monitor = -2;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i], v;
        size_t eq = a.find('=');
        bool inl = a.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inl) {
            v = a.substr(eq + 1);
            a = a.substr(0, eq);
        }
        auto arg = [&](std::string &out) {
            if (inl)
                out = v;
            else if (i + 1 < argc)
                out = argv[++i];
            else
                return false;
            return true;
        };
        if (a == "--help" && !inl) {
            fputs(usage, stdout);
            return 0;
        } else if (a == "--version" && !inl) {
            printf("kxserver %s\n", KX_VERSION);
            return 0;
        } else if (a == "--check" && !inl) {
            core::checkonly = true;
        } else if (a == "--config" || a == "--data") {
            std::string &dst = a == "--config" ? config : data;
            if (!arg(dst) || dst.empty()) return fail(a + " needs a directory\n" + usage);
        } else if (a == "--port" || a == "--monitor") {
            std::string n;
            bool ok = arg(n);
            if (a == "--port")
                ok = ok && number(n.c_str(), 0, 65535, port);
            else
                ok = ok && number(n.c_str(), -1, 1 << 20, monitor);
            if (!ok) return fail(a + " needs a number" + (a == "--port" ? " from 0 to 65535" : ""));
        } else {
            fprintf(stderr, "kxserver: unknown option %s\n%s", argv[i], usage);
            return 2;
        }
    }
    // Settings, then the data directory, its lock and the logs in it.
    if (!config.empty()) {
        struct stat st;
        if (stat(config.c_str(), &st) < 0 || !S_ISDIR(st.st_mode))
            return fail("--config " + config + ": not a directory");
    }
    core::setconfdir(config);
    std::string text, err;
    if (!core::readconf("kxserver.toml", text, err)) return fail(err);
    kx::Settings &set = core::mutsettings();
    err = core::loadsettings(text, core::confname("kxserver.toml"), set, core::mutlimits());
    if (!err.empty()) return fail(err);
    core::settingsloaded(text);
    set.datadir = data;
    if (monitor != -2) {
        if (monitor >= set.channels)
            return fail("--monitor: channel " + std::to_string(monitor) +
                        " is out of range -1 to " + std::to_string(set.channels - 1));
        set.monitor = monitor;
    }
    whomon = set.monitor;
    core::setportoverride(port);
    if (!makedirs(data, err)) return fail("--data: " + err);
    if (lockdata(data, err) < 0)
        return fail(err + (core::checkonly ? "" : "; not started"), NOSTART);
    if (!core::openlogs(err)) return fail(err);
    // The TLS certificate, made on first use, before anything needs undoing.
    if (!core::tls::setup(err)) return fail(err);

    // The module's schema, the host server, its texts, the channels, the module.
    core::regkeltntd();
    event_base *base = event_base_new();
    if (!base) return fail("cannot start the event loop", NOSTART);
    // The sysop's socket is there before callers are: whoever sees the server
    // listen can reach it.
    loop = base;
    // The signals are the loop's before anyone can call: a SIGTERM that comes
    // while the server starts waits for the loop and then makes the clean stop.
    event *sigs[] = {evsignal_new(base, SIGINT, sigcb, nullptr),
                     evsignal_new(base, SIGTERM, sigcb, nullptr),
                     evsignal_new(base, SIGHUP, hupcb, nullptr)};
    auto freesigs = [&] {
        for (event *&e : sigs) {
            if (e) event_free(e);
            e = nullptr;
        }
    };
    for (event *e : sigs) {
        if (!e || event_add(e, nullptr) < 0) {
            freesigs();
            event_base_free(base);
            return fail("cannot set up the event loop", NOSTART);
        }
    }
    if (!core::checkonly && !kx::control_start(base, data, kx::requeststop, err)) {
        freesigs();
        event_base_free(base);
        return fail(err);
    }
    if (!kx::server_start()) {
        kx::control_stop();
        freesigs();
        event_base_free(base);
        core::closelogs();
        return kx::badsetup ? BADCONF : NOSTART;
    }
    // A fault found from here on still closes the database in order.
    core::onfatal = kx::server_stop;
    core::sethostblk(opnmsg("kxserver.mcv"));
    if (!core::tcpsetup(base, nterms))
        return fail("cannot set up " + std::to_string(nterms) + " channels");
    init__keltntd();

    // No listener, no service: a start that would serve nobody ends here, and
    // --check says whether a start would serve.
    int status = 0;
    std::string why = noservice(status);
    if (core::checkonly || !why.empty()) {
        kx::server_stop();
        core::tcpshutdown();
        core::tls::shutdown();
        freesigs();
        event_base_free(base);
        if (!why.empty()) {
            core::startfault("KXSERVER", why + (core::checkonly ? "" : "; not started"));
            core::closelogs();
            return status;
        }
        core::closelogs();
        printf("configuration OK\n");
        return 0;
    }

    core::onfatal = nullptr;
    core::setrunning(true);
    event *tick = event_new(base, -1, EV_PERSIST, tickcb, nullptr);
    timeval second{1, 0};
    if (!tick || event_add(tick, &second) < 0) return fail("cannot set up the event loop", NOSTART);
    kx::status_start(base);
    core::conline(
        "KXSERVER",
        ("running, version " KX_VERSION ", " + std::to_string(nterms) + " channels").c_str());
    event_base_dispatch(base);

    // Stop: users are told and logged off, then every call is closed.
    kx::status_stop();
    kx::server_stop();
    core::stopping = true;
    core::tcpshutdown();
    core::tls::shutdown();
    freesigs();
    event_free(tick);
    loop = nullptr;
    event_base_free(base);
    core::writeheld();
    core::conline("KXSERVER", stopasked ? "stopped" : "event loop ended; stopped");
    core::closelogs();
    return 0;
}
