// kxbulk: bulk and accept figures of a kxserver, or of kxraw's servers for the
// raw baseline: output of one channel (W listings), upload into the
// teleconference, and the time from connect to the opening negotiation; with
// --tls the measured caller is inside TLS (against kxserver's TLS port, or
// kxtlsraw for the baseline), and echo times keystrokes one by one.
// Prints one line "kxbulk KEY=VALUE ..." for bench/run to read.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

using Clock = std::chrono::steady_clock;

const char usage[] =
    "usage: kxbulk MODE --port N [options]\n"
    "  output   read the server's output for --seconds S (default 3): against kxserver,\n"
    "           W listings asked for over and over with --users K (default 200) on line;\n"
    "           with --raw, kxraw source's blocks; with --raw --ask, kxraw respond's\n"
    "           replies asked for as the W listings are\n"
    "  upload   send --mib M (default 64) of 80-byte lines: against kxserver in the\n"
    "           teleconference, echo read meanwhile, until the menu after X is back;\n"
    "           with --raw, into kxraw sink until its \"done\"\n"
    "  lines    one caller says lines of --line-bytes B (default 80, CR LF included) in\n"
    "           the teleconference for --seconds S,\n"
    "           at most 32 ahead of what another caller, the reader, has received;\n"
    "           with --raw, through kxraw tell\n"
    "  accept   --count N (default 200) calls one after another, each timed from\n"
    "           connect to the 12 bytes of the opening\n"
    "  echo     --count N (default 200) keystrokes one after another, each timed to its\n"
    "           echo: against kxserver typed at the User-ID prompt, each letter erased\n"
    "           again; with --raw, against an echo server\n"
    "  --text   refuse BINARY (text mode both ways); default: accept it\n"
    "  --raw    the server is one of kxraw's (with --tls, kxtlsraw)\n"
    "  --tls    the measured caller talks inside TLS (accept: the handshake is timed too)\n";

struct Opts {
    std::string mode;
    int port = 0;
    double seconds = 3;
    int users = 200;
    int mib = 64;
    int count = 200;
    int plainport = 0; // output --tls: the Telnet port, for the callers on line
    int linebytes = 80; // lines: each line said, CR LF included
    bool text = false;
    bool raw = false;
    bool ask = false; // raw: ask for each reply as for a listing
    bool tls = false;
};

SSL_CTX *tlsctx;

[[noreturn]] void die(const std::string &why) {
    fprintf(stderr, "kxbulk: %s\n", why.c_str());
    exit(1);
}

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

int dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die(std::string("socket: ") + strerror(errno));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        die(std::string("connect: ") + strerror(errno));
    return fd;
}

// A Telnet caller that answers the opening once (BINARY accepted, or refused
// in text mode), keeps the data it receives for prompt matching, and counts
// every byte.
struct Caller {
    int fd = -1;
    SSL *ssl = nullptr; // the call is inside TLS
    bool text = false;
    std::string data;
    size_t bytes = 0;
    int st = 0; // 0 data, 1 IAC, 2 verb, 3 sub-negotiation, 4 IAC in it
    unsigned char verb = 0;
    bool keep = true; // keep data for matching

    void answer(unsigned char v, unsigned char opt) {
        unsigned char r[3] = {255, 0, opt};
        bool yes = opt == 3 || opt == 1 || (opt == 0 && !text);
        if (v == 251) r[1] = yes ? 253 : 254;       // WILL: DO or DONT
        else if (v == 253) r[1] = yes ? 251 : 252;  // DO: WILL or WONT
        else return;                                // WONT, DONT: nothing
        if (opt == 1 && v == 253) r[1] = 252;       // the server echoes, not us
        put(r, 3);
    }
    // Sends all of it (the socket blocks).
    void put(const void *p, size_t n) {
        if (ssl) {
            if (SSL_write(ssl, p, static_cast<int>(n)) != static_cast<int>(n)) die("TLS send failed");
        } else if (send(fd, p, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
            die("send failed");
        }
    }
    void parse(const unsigned char *p, size_t n) {
        bytes += n;
        for (size_t i = 0; i < n; i++) {
            unsigned char b = p[i];
            switch (st) {
            case 0:
                if (b == 255) {
                    st = 1;
                } else {
                    // Data runs to the next IAC: skipped in one step.
                    const void *iac = memchr(p + i, 255, n - i);
                    size_t run = iac ? static_cast<size_t>(static_cast<const unsigned char *>(iac) -
                                                           (p + i))
                                     : n - i;
                    if (keep) data.append(reinterpret_cast<const char *>(p + i), run);
                    i += run - 1;
                }
                break;
            case 1:
                if (b >= 251 && b <= 254) {
                    verb = b;
                    st = 2;
                } else if (b == 250) {
                    st = 3;
                } else {
                    if (b == 255 && keep) data += '\xff';
                    st = 0;
                }
                break;
            case 2:
                answer(verb, b);
                st = 0;
                break;
            case 3: st = b == 255 ? 4 : 3; break;
            case 4: st = b == 240 ? 0 : 3; break;
            }
        }
        if (data.size() > (1u << 20)) data.erase(0, data.size() - 4096);
    }
    // Reads what is there within ms milliseconds; false at the end of the call.
    bool pump(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (!(ssl && SSL_pending(ssl) > 0) && poll(&p, 1, ms) <= 0) return true;
        unsigned char buf[65536];
        ssize_t n;
        if (ssl) {
            n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
                int e = SSL_get_error(ssl, static_cast<int>(n));
                if (e == SSL_ERROR_WANT_READ) return true;
                return false;
            }
        } else {
            n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        }
        if (n == 0) return false;
        if (n > 0) parse(buf, static_cast<size_t>(n));
        return true;
    }
    // Waits at most 30 s for a text, and drops what came before and with it.
    void expect(std::string_view what) {
        Clock::time_point t = Clock::now();
        for (;;) {
            size_t at = data.find(what);
            if (at != std::string::npos) {
                data.erase(0, at + what.size());
                return;
            }
            if (since(t) > 30) die("no \"" + std::string(what) + "\"; got: " + data.substr(0, 300));
            if (!pump(100)) die("the server ended the call; got: " + data.substr(0, 300));
        }
    }
    void say(const std::string &s) { put(s.data(), s.size()); }
    void end() {
        if (ssl) SSL_free(ssl);
        ssl = nullptr;
        close(fd);
    }
};

// The TLS handshake of a caller on its blocking socket.
void handshake(Caller &c) {
    if (!tlsctx) {
        tlsctx = SSL_CTX_new(TLS_client_method());
        if (!tlsctx) die("no TLS context");
        SSL_CTX_set_min_proto_version(tlsctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(tlsctx, SSL_VERIFY_NONE, nullptr);
    }
    c.ssl = SSL_new(tlsctx);
    if (!c.ssl || SSL_set_fd(c.ssl, c.fd) != 1 || SSL_connect(c.ssl) != 1) {
        char why[256];
        ERR_error_string_n(ERR_get_error(), why, sizeof why);
        die(std::string("TLS handshake failed: ") + why);
    }
}

std::string prefix() {
    static const char set[] = "abcdefghijklmnopqrstuvwxyz";
    unsigned char r[6];
    if (getrandom(r, sizeof r, 0) != sizeof r) die("getrandom failed");
    std::string s = "b";
    for (unsigned char c : r)
        s += set[c % 26];
    return s;
}

void signup(Caller &c, const std::string &uid) {
    c.expect("User-ID: ");
    c.say("NEW\r\n");
    c.expect("Choose a User-ID");
    c.say(uid + "\r\n");
    c.expect("Choose a password");
    c.say("bench4pw\r\n");
    c.expect("password again");
    c.say("bench4pw\r\n");
    c.expect("Your choice");
}

Caller call(const Opts &o, bool tls = false) {
    Caller c;
    c.fd = dial(o.port);
    c.text = o.text;
    if (tls) handshake(c);
    return c;
}

void output(const Opts &o) {
    if (o.raw && !o.ask) {
        Caller c = call(o, o.tls);
        c.keep = false;
        Clock::time_point t = Clock::now();
        while (since(t) < o.seconds)
            if (!c.pump(100)) die("source ended the call");
        double s = since(t);
        printf("kxbulk mode=output raw=1 bytes=%zu seconds=%.3f mbps=%.1f\n", c.bytes, s,
               static_cast<double>(c.bytes) / s / 1e6);
        return;
    }
    std::string pre = prefix();
    std::vector<Caller> idle;
    Opts plain = o;
    if (o.tls) plain.port = o.plainport;
    for (int i = 0; !o.raw && i < o.users; i++) {
        idle.push_back(call(plain));
        signup(idle.back(), pre + std::to_string(i));
        idle.back().keep = false;
    }
    Caller c = call(o, o.tls);
    if (!o.raw) signup(c, pre + "w");
    // One listing to learn its size, then listings asked for a few ahead.
    c.say("W\r\n");
    c.expect("Your choice");
    size_t before = c.bytes;
    c.say("W\r\n");
    c.expect("Your choice");
    size_t listing = c.bytes - before;
    const int ahead = 16; // listings asked for before the first has come
    Clock::time_point t = Clock::now();
    size_t start = c.bytes;
    int asked = 0, got = 0;
    while (since(t) < o.seconds) {
        while (asked - got < ahead) {
            c.say("W\r\n");
            asked++;
        }
        if (!c.pump(100)) die("the server ended the call");
        size_t at;
        while ((at = c.data.find("Your choice")) != std::string::npos) {
            c.data.erase(0, at + 11);
            got++;
        }
        // Only a prompt cut at the end of a read can still match.
        if (c.data.size() > 16) c.data.erase(0, c.data.size() - 16);
    }
    double s = since(t);
    size_t n = c.bytes - start;
    printf("kxbulk mode=output raw=%d text=%d tls=%d users=%d listing=%zu listings=%d bytes=%zu "
           "seconds=%.3f mbps=%.1f\n",
           o.raw ? 1 : 0, o.text ? 1 : 0, o.tls ? 1 : 0, o.raw ? 0 : o.users + 1, listing, got, n,
           s, static_cast<double>(n) / s / 1e6);
    for (Caller &i : idle)
        i.end();
    c.end();
}

void upload(const Opts &o) {
    size_t total = static_cast<size_t>(o.mib) << 20;
    std::string line(78, 'u');
    line += "\r\n";
    std::string chunk;
    while (chunk.size() < 65536 - line.size())
        chunk += line;
    total -= total % line.size(); // whole lines, so that the X is a line of its own
    Caller c = call(o);
    if (!o.raw) {
        signup(c, prefix());
        c.say("T\r\n");
        c.expect("You are in the teleconference");
    }
    // The echo is counted, not kept, on both sides: keeping it would make
    // this client slower against the raw server than against kxserver.
    c.keep = false;
    Clock::time_point t = Clock::now();
    size_t sent = 0, off = 0;
    while (sent < total) {
        pollfd p{c.fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0) die("upload stalled");
        if (p.revents & POLLIN)
            if (!c.pump(0)) die("the server ended the call");
        if (p.revents & POLLOUT) {
            size_t n = std::min(chunk.size() - off, total - sent);
            ssize_t s = send(c.fd, chunk.data() + off, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (s < 0 && errno != EAGAIN) die("send failed");
            if (s > 0) {
                sent += static_cast<size_t>(s);
                off = (off + static_cast<size_t>(s)) % chunk.size();
            }
        }
    }
    double s;
    if (o.raw) {
        shutdown(c.fd, SHUT_WR);
        c.keep = true; // the rest of the echo, then "done"
        c.expect("done");
        s = since(t);
    } else {
        // The menu comes back once every line before the X has been taken.
        c.say("X\r\n");
        c.keep = true;
        c.data.clear();
        c.expect("Your choice");
        s = since(t);
    }
    printf("kxbulk mode=upload raw=%d text=%d bytes=%zu seconds=%.3f mbps=%.1f\n", o.raw ? 1 : 0,
           o.text ? 1 : 0, total, s, static_cast<double>(total) / s / 1e6);
    close(c.fd);
}

// Lines said by one caller and received by another: the reader's bytes and
// lines a second. Each line carries one '$', which the reader counts.
void lines(const Opts &o) {
    std::string line = "#" + std::string(static_cast<size_t>(o.linebytes) - 4, 'w') + "$\r\n";
    Caller reader = call(o), writer = call(o);
    if (!o.raw) {
        std::string pre = prefix();
        for (Caller *c : {&reader, &writer}) {
            signup(*c, pre + (c == &reader ? "r" : "w"));
            c->say("T\r\n");
            c->expect("You are in the teleconference");
        }
    }
    writer.keep = false;
    size_t said = 0, heard = 0;
    auto hear = [&] {
        for (size_t at = 0; (at = reader.data.find('$', at)) != std::string::npos; at++)
            heard++;
        reader.data.clear();
    };
    auto pumpboth = [&](int ms) {
        pollfd p[2] = {{reader.fd, POLLIN, 0}, {writer.fd, POLLIN, 0}};
        if (poll(p, 2, ms) < 0) die("poll failed");
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !reader.pump(0))
            die("the server ended the reader's call");
        if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !writer.pump(0))
            die("the server ended the writer's call");
        hear();
    };
    // One line through first: both are in and the path is warm.
    reader.data.clear();
    writer.say(line);
    said++;
    for (Clock::time_point t = Clock::now(); heard < said;)
        if (since(t) > 30) die("the first line never reached the reader");
        else pumpboth(100);
    const size_t ahead = 32;
    Clock::time_point t = Clock::now();
    size_t start = reader.bytes, heard0 = heard;
    while (since(t) < o.seconds) {
        std::string batch;
        while (said - heard < ahead) {
            batch += line;
            said++;
        }
        if (!batch.empty()) writer.say(batch);
        pumpboth(100);
    }
    double s = since(t);
    size_t n = reader.bytes - start, got = heard - heard0;
    if (got == 0) die("no line reached the reader");
    printf("kxbulk mode=lines raw=%d lines=%zu bytes=%zu seconds=%.3f perline=%.1f linesps=%.1f "
           "mbps=%.1f\n",
           o.raw ? 1 : 0, got, n, s, static_cast<double>(n) / static_cast<double>(got),
           static_cast<double>(got) / s, static_cast<double>(n) / s / 1e6);
    reader.end();
    writer.end();
}

void accepts(const Opts &o) {
    std::vector<double> us;
    Clock::time_point all = Clock::now();
    for (int i = 0; i < o.count; i++) {
        Clock::time_point t = Clock::now();
        Caller c = call(o, o.tls);
        c.keep = false;
        while (c.bytes < 12)
            if (!c.pump(1000) || since(t) > 10) die("no opening");
        us.push_back(since(t) * 1e6);
        c.end();
    }
    double secs = since(all);
    std::sort(us.begin(), us.end());
    printf("kxbulk mode=accept raw=%d tls=%d count=%d p50us=%.1f p99us=%.1f persec=%.1f\n",
           o.raw ? 1 : 0, o.tls ? 1 : 0, o.count, us[us.size() / 2], us[us.size() * 99 / 100],
           o.count / secs);
}

// Keystroke echo one at a time: against kxserver a letter typed at the
// User-ID prompt and erased again (the echo of the erase is "\b \b"), so the
// line never grows; against an echo server the byte itself.
void echo(const Opts &o) {
    Caller c = call(o, o.tls);
    if (!o.raw) c.expect("User-ID: ");
    c.data.clear();
    std::vector<double> us;
    for (int i = 0; i < o.count; i++) {
        bool erase = i % 2 == 1;
        std::string want = erase ? (o.raw ? "\x7f" : "\b \b") : "a";
        Clock::time_point t = Clock::now();
        c.say(erase ? "\x7f" : "a");
        while (c.data.find(want) == std::string::npos)
            if (!c.pump(1000) || since(t) > 10) die("no echo; got: " + c.data.substr(0, 100));
        us.push_back(since(t) * 1e6);
        c.data.clear();
    }
    std::sort(us.begin(), us.end());
    printf("kxbulk mode=echo raw=%d tls=%d count=%d p50us=%.1f p99us=%.1f\n", o.raw ? 1 : 0,
           o.tls ? 1 : 0, o.count, us[us.size() / 2], us[us.size() * 99 / 100]);
    c.end();
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    Opts o;
    if (argc < 2 || strcmp(argv[1], "--help") == 0) {
        fputs(usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    o.mode = argv[1];
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--text") {
            o.text = true;
        } else if (a == "--raw") {
            o.raw = true;
        } else if (a == "--ask") {
            o.ask = true;
        } else if (a == "--tls") {
            o.tls = true;
        } else if (v && a == "--plain-port") {
            o.plainport = atoi(v), i++;
        } else if (v && a == "--port") {
            o.port = atoi(v), i++;
        } else if (v && a == "--seconds") {
            o.seconds = atof(v), i++;
        } else if (v && a == "--users") {
            o.users = atoi(v), i++;
        } else if (v && a == "--mib") {
            o.mib = atoi(v), i++;
        } else if (v && a == "--line-bytes") {
            o.linebytes = atoi(v), i++;
        } else if (v && a == "--count") {
            o.count = atoi(v), i++;
        } else {
            fprintf(stderr, "kxbulk: unknown option %s\n%s", argv[i], usage);
            return 2;
        }
    }
    if (o.port <= 0 || o.port > 65535 || o.seconds <= 0 || o.seconds > 600 || o.users < 0 ||
        o.users > 1000 || o.mib < 1 || o.mib > 4096 || o.count < 1 || o.count > 100000 ||
        o.linebytes < 4 || o.linebytes > 1000) {
        fputs(usage, stderr);
        return 2;
    }
    if (o.tls && !o.raw && o.mode == "output" && o.plainport <= 0) {
        fputs("kxbulk: output --tls needs --plain-port, the Telnet port for the callers on line\n",
              stderr);
        return 2;
    }
    if (o.tls && (o.mode == "upload" || o.mode == "lines")) {
        fputs("kxbulk: upload and lines have no --tls\n", stderr);
        return 2;
    }
    if (o.mode == "output")
        output(o);
    else if (o.mode == "upload")
        upload(o);
    else if (o.mode == "lines")
        lines(o);
    else if (o.mode == "accept")
        accepts(o);
    else if (o.mode == "echo")
        echo(o);
    else {
        fputs(usage, stderr);
        return 2;
    }
    return 0;
}
