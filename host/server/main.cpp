// kxserver: reads its settings, opens its logs, starts the host server and the
// Telnet module, and runs the event loop in the foreground until SIGINT or
// SIGTERM, when every user is logged off and every call closed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include <event2/event.h>

#include "daemon/keltntd.h"
#include "host/core/core.h"
#include "host/server/control.h"

#ifndef KX_VERSION
#define KX_VERSION "0"
#endif

namespace {

const char usage[] =
    "usage: kxserver [options]\n"
    "  --config DIR   read kxserver.toml, kxserver.mcv, keltntd.mcv and keltntd.mdf\n"
    "                 from DIR (default: the configuration built into kxserver)\n"
    "  --data DIR     where the accounts database and the logs live (default ./kxdata)\n"
    "  --port N       listen for Telnet on port N instead of TNTPRT (0: any free port)\n"
    "  --monitor N    trace the Telnet protocol of channel N to monitor.log\n"
    "  --check        check the configuration and start up without listening, then exit\n"
    "  --help         show this text\n"
    "  --version      show the version\n";

int fail(const std::string &msg) {
    fprintf(stderr, "kxserver: %s\n", msg.c_str());
    return 2;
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

bool stopsig;
event_base *loop;

// The clean stop: the event loop ends, and main logs everyone off.
void stopnow(const char *why) {
    stopsig = true;
    core::conline("KXSERVER", why);
    event_base_loopbreak(loop);
}

void sigcb(evutil_socket_t sig, short, void *) {
    stopnow(sig == SIGINT ? "SIGINT: stopping" : "SIGTERM: stopping");
}

void tickcb(evutil_socket_t, short, void *) {
    kx::server_tick();
    core::tcptick();
}

} // namespace

int main(int argc, char **argv) {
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
    signal(SIGPIPE, SIG_IGN);

    // Settings, then the logs in the data directory.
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
    if (!core::openlogs(err)) return fail(err);

    // The module's schema, the host server, its texts, the channels, the module.
    core::regkeltntd();
    event_base *base = event_base_new();
    if (!base) return fail("cannot start the event loop");
    // The sysop's socket is there before callers are: whoever sees the server
    // listen can reach it.
    loop = base;
    if (!core::checkonly && !kx::control_start(base, data, stopnow, err)) {
        event_base_free(base);
        return fail(err);
    }
    if (!kx::server_start()) {
        kx::control_stop();
        event_base_free(base);
        return 1;
    }
    // A fault found from here on still closes the database in order.
    core::onfatal = kx::server_stop;
    core::sethostblk(opnmsg("kxserver.mcv"));
    if (!core::tcpsetup(base, nterms))
        return fail("cannot set up " + std::to_string(nterms) + " channels");
    init__keltntd();
    if (core::boundport("Telnet") == 0 && !core::checkonly)
        core::conline("KXSERVER", "no Telnet listener: nobody can call (see TNTONL, TNTREJ, "
                                  "keltntd.mdf and the lines above)");

    if (core::checkonly) {
        kx::server_stop();
        core::tcpshutdown();
        event_base_free(base);
        core::closelogs();
        printf("configuration OK\n");
        return 0;
    }

    core::onfatal = nullptr;
    core::setrunning(true);
    event *sigint = evsignal_new(base, SIGINT, sigcb, base);
    event *sigterm = evsignal_new(base, SIGTERM, sigcb, base);
    event *tick = event_new(base, -1, EV_PERSIST, tickcb, nullptr);
    timeval second{1, 0};
    if (!sigint || !sigterm || !tick || event_add(sigint, nullptr) < 0 ||
        event_add(sigterm, nullptr) < 0 || event_add(tick, &second) < 0)
        return fail("cannot set up the event loop");
    core::conline(
        "KXSERVER",
        ("running, version " KX_VERSION ", " + std::to_string(nterms) + " channels").c_str());
    event_base_dispatch(base);

    // Stop: users are told and logged off, then every call is closed.
    kx::server_stop();
    core::stopping = true;
    core::tcpshutdown();
    event_free(sigint);
    event_free(sigterm);
    event_free(tick);
    event_base_free(base);
    core::conline("KXSERVER", stopsig ? "stopped" : "event loop ended; stopped");
    core::closelogs();
    return 0;
}
