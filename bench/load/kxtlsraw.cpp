// kxtlsraw: the plain TLS servers that kxserver's figures inside TLS are set
// against, with the same certificate and TLS settings: echo (the 12-byte
// Telnet opening once the handshake is done, then every byte echoed) and
// respond (each line answered with a reply of a given size, ending in the
// menu prompt of kxserver, in writes of a given size).  One epoll loop,
// non-blocking OpenSSL, nothing but what each job needs.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum class Mode { echo, respond };

const char usage[] =
    "usage: kxtlsraw echo|respond --port N --cert FILE --key FILE [--block B] [--size S]\n"
    "  echo     send the 12-byte Telnet opening after the handshake, then echo every byte\n"
    "  respond  answer each line with S bytes (default 11264) in writes of B bytes\n"
    "           (default S), the last ending in the menu prompt of kxserver\n"
    "  --port 0 picks a free port; the port is printed on the first line\n";

// Heap-allocated per accepted socket. The epoll registration holds the raw pointer and drop is the
// one place that frees it, so a Conn must not be touched once serve has returned false and drop
// has run.
struct Conn {
    int fd = -1;
    SSL *ssl = nullptr;
    bool up = false; // handshake done
    std::string out; // plaintext not yet taken by SSL_write
    // Mirrors whether EPOLLOUT is registered for fd, so watch can skip the system call when
    // nothing changes.
    bool wantout = false;
};

volatile sig_atomic_t stop;

void onsig(int) {
    stop = 1;
}

int ep;
Mode mode;
std::string reply;
size_t block;

void watch(Conn &c, bool out) {
    if (out == c.wantout) return;
    epoll_event e{};
    e.events = out ? EPOLLIN | EPOLLOUT : EPOLLIN;
    e.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
    c.wantout = out;
}

// SSL_set_fd leaves the descriptor's ownership with the caller, hence the separate close. One
// epoll_wait batch holds at most one event per descriptor, so no later entry of it can still point
// at c.
void drop(Conn *c) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    SSL_free(c->ssl);
    close(c->fd);
    delete c;
}

// Writes what the session takes of out; false when the call failed.
bool flush(Conn &c) {
    while (!c.out.empty()) {
        // With S 11264 and B 4096 one queued reply goes out as 4096, 4096 and 3072 bytes. Chunks
        // are cut from the whole queue, so with several replies waiting a chunk may span two of
        // them.
        size_t n = c.out.size() < block ? c.out.size() : block;
        int w = SSL_write(c.ssl, c.out.data(), static_cast<int>(n));
        if (w > 0) {
            // Partial writes are enabled, so w can be less than n: a block above 16384 bytes, the
            // most one TLS record carries, takes several calls.
            c.out.erase(0, static_cast<size_t>(w));
            continue;
        }
        int e = SSL_get_error(c.ssl, w);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) break;
        return false;
    }
    // EPOLLOUT stays registered only while output waits; epoll is level-triggered here and would
    // otherwise wake the loop constantly for a writable socket.
    watch(c, !c.out.empty());
    return true;
}

// Handshake, reads and the job; false when the call is over.
bool serve(Conn &c) {
    // Entered again on each event until SSL_accept, which resumes where it stopped, returns 1.
    if (!c.up) {
        int r = SSL_accept(c.ssl);
        if (r != 1) {
            int e = SSL_get_error(c.ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                watch(c, e == SSL_ERROR_WANT_WRITE);
                return true;
            }
            return false;
        }
        c.up = true;
        if (mode == Mode::echo) {
            // Four three-byte commands: WILL SUPPRESS GO AHEAD, WILL ECHO, WILL BINARY and DO
            // BINARY, in the order tntincall sends them.
            static const unsigned char opening[] = {255, 251, 3, 255, 251, 1,
                                                    255, 251, 0, 255, 253, 0};
            c.out.append(reinterpret_cast<const char *>(opening), sizeof opening);
        }
    }
    // Sends the opening, or resumes output left from an earlier pass, before new input adds to the
    // queue.
    if (!flush(c)) return false;
    char buf[65536];
    // The limit keeps one busy connection from holding up the others. buf is larger than a TLS
    // record's plaintext, so each read empties its record; what remains is in the socket, and
    // epoll reports it again.
    for (int i = 0; i < 16; i++) {
        int n = SSL_read(c.ssl, buf, sizeof buf);
        if (n <= 0) {
            int e = SSL_get_error(c.ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
            return false;
        }
        if (mode == Mode::echo) {
            c.out.append(buf, static_cast<size_t>(n));
        } else {
            // Only the LF counts, so a line split over two reads still gets one reply, and
            // "a\nb\n" in one read gets two.
            for (int k = 0; k < n; k++)
                if (buf[k] == '\n') c.out += reply;
        }
        if (!flush(c)) return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0) {
        fputs(usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::string m = argv[1], cert, key;
    // Fails the range check below unless --port is given, which makes the option mandatory.
    int port = -1;
    size_t size = 11264;
    block = 0;
    if (m == "echo")
        mode = Mode::echo;
    else if (m == "respond")
        mode = Mode::respond;
    else {
        fputs(usage, stderr);
        return 2;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--port")
            port = atoi(argv[i + 1]);
        else if (a == "--cert")
            cert = argv[i + 1];
        else if (a == "--key")
            key = argv[i + 1];
        else if (a == "--block")
            block = strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--size")
            size = strtoul(argv[i + 1], nullptr, 10);
        else {
            fputs(usage, stderr);
            return 2;
        }
    }
    static const char prompt[] = "\r\nYour choice (T, W, X, or ? for help): ";
    if (block == 0) block = size;
    // sizeof counts the NUL, so the 40-character prompt needs a size of at least 41. The upper
    // limits keep the block within the int that SSL_write takes.
    if (port < 0 || port > 65535 || cert.empty() || key.empty() || size < sizeof prompt ||
        size > (1u << 24) || block > (1u << 24)) {
        fputs(usage, stderr);
        return 2;
    }
    // The filler makes the reply exactly size bytes: by default 11224 letters and the 40 of the
    // prompt.
    reply.assign(size - (sizeof prompt - 1), 'w');
    reply += prompt;

    // The TLS settings of kxserver's listener.
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return 1;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    // SSL_OP_NO_TICKET alone does not stop TLS 1.3 from sending tickets after the handshake; a
    // count of zero does.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // The moving-buffer mode is needed because out may be reallocated by an append between a
    // blocked SSL_write and its retry. The retry is never shorter than the first try, since out
    // only grows meanwhile.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    // The certificate goes first, so that loading the key also checks that the two match.
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        fprintf(stderr, "kxtlsraw: cannot use %s and %s\n", cert.c_str(), key.c_str());
        return 1;
    }

    // A write to a connection the peer has closed then fails inside SSL_write, and flush returns
    // false, instead of the signal ending the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, onsig);
    signal(SIGINT, onsig);
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // getsockname replaces a requested port 0 with the one the system picked.
    if (bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(lfd, SOMAXCONN) < 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len) < 0) {
        perror("kxtlsraw");
        return 1;
    }
    printf("%d\n", ntohs(sa.sin_port));
    // Stdout into a pipe is buffered, so without the flush a script waiting for the port would
    // hang. The socket already listens, so it can connect at once.
    fflush(stdout);
    ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event le{};
    le.events = EPOLLIN;
    // A null pointer marks the listener; connections carry their Conn.
    le.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &le);
    std::vector<epoll_event> evs(256);
    while (!stop) {
        // A signal during the wait makes it return -1, which skips the event loop; the 500 ms
        // limit covers one that lands just after stop was tested.
        int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 500);
        for (int i = 0; i < n; i++) {
            if (!evs[i].data.ptr) {
                // At most 64 accepts a turn, so a burst of callers does not starve open
                // connections; the rest stay queued and are reported again.
                for (int k = 0; k < 64; k++) {
                    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    // Without it Nagle's algorithm could hold back small writes and distort the
                    // measured times.
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    Conn *c = new Conn;
                    c->fd = fd;
                    c->ssl = SSL_new(ctx);
                    SSL_set_fd(c->ssl, fd);
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.ptr = c;
                    // Must precede serve, whose watch modifies an existing registration.
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
                    if (!serve(*c)) drop(c);
                }
                continue;
            }
            Conn *c = static_cast<Conn *>(evs[i].data.ptr);
            if (!serve(*c)) drop(c);
        }
    }
    return 0;
}
