// kxraw: the raw TCP servers that kxserver's end-to-end figures are set
// against: relay (echo every byte, send every line to all others), echo (echo
// each read of a given size, answer "done" at the end), sink
// (read and drop, answer "done" at the end), source (send blocks nonstop),
// respond (answer each line with a reply of a given size, in sends of a given
// size), tell (echo every byte, send each line to every other client as one
// send of a given size) and greet (send the 12-byte Telnet opening on
// accept).  One epoll loop, nothing but what each job needs.
#include <algorithm>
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
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Chosen once from the first argument and fixed for the run. Only relay, echo, respond and tell
// have a branch for received bytes; in sink, source and greet whatever a client sends is read and
// dropped.
enum class Mode { relay, echo, sink, source, respond, tell, greet };

// State of one client. The slots live in conns, indexed by descriptor, and closeconn resets a slot
// so that the next connection given the same descriptor starts with no old line or output.
struct Conn {
    // -1 marks a free slot; the event loop skips such a slot.
    int fd = -1;
    std::string line; // relay: the line being received
    std::string out;  // output the socket has not taken
    // Set when a send to this client fails while another client's line is being passed round. The
    // close itself waits until the batch of events is done.
    bool eof = false;
    // Must match what epoll was last told for this descriptor, because want compares against it to
    // skip needless epoll_ctl calls.
    bool wantout = false; // EPOLLOUT asked for
};

const char usage[] = "usage: kxraw relay|echo|sink|source|respond|tell|greet --port N [--block B]\n"
                     "             [--size S] [--cork 0|1]\n"
                     "  relay   echo every byte at once, send each line to every other client\n"
                     "          (a BS or DEL takes the character before it out of the line)\n"
                     "  echo    read in B-byte reads (default 4096) and echo each read at once;\n"
                     "          at the client's end send \"done\"\n"
                     "  sink    read in 64 KiB reads and drop; at the client's end send \"done\"\n"
                     "  source  send blocks of B bytes (default 65536) until the client leaves\n"
                     "  respond answer each line with S bytes (default 11264) in sends of B\n"
                     "          bytes, the last ending in the menu prompt of kxserver; with\n"
                     "          --cork 1 the replies to one read leave corked (TCP_CORK)\n"
                     "  tell    echo every byte at once; send each line (ending in LF) to every\n"
                     "          other client in one send of S bytes: the line cut or padded\n"
                     "          with spaces, ending in CR LF\n"
                     "  greet   send the 12-byte Telnet opening on accept, then drop input\n"
                     "  --port 0 picks a free port; the port is printed on the first line\n";

// volatile sig_atomic_t is the kind of object a signal handler may set while the main loop reads
// it.
volatile sig_atomic_t stop;

void onsig(int) {
    stop = 1;
}

// Sends what the socket takes; false when the connection failed.
bool push(Conn &c, const char *p, size_t n) {
    // Bytes already waiting must leave first, so new ones queue behind them without trying the
    // socket. Sending directly here would put the stream out of order.
    if (!c.out.empty()) {
        c.out.append(p, n);
        return true;
    }
    while (n > 0) {
        ssize_t s = send(c.fd, p, n, MSG_NOSIGNAL);
        if (s < 0) {
            // A full socket is no failure: what is left goes to c.out. Of 100 bytes with 60 taken,
            // 40 wait there until EPOLLOUT leads to drain. The caller has to see that want runs
            // afterwards, or no EPOLLOUT is asked for.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            return false;
        }
        p += s;
        n -= static_cast<size_t>(s);
    }
    if (n > 0 && c.out.size() < (8u << 20)) c.out.append(p, n);
    return true;
}

bool drain(Conn &c) {
    std::string pending;
    // The swap empties c.out before push looks at it. Otherwise push would see output waiting,
    // append the bytes to themselves and send nothing. What the socket still refuses goes back
    // into c.out; with nothing pending this does nothing and returns true.
    pending.swap(c.out);
    return push(c, pending.data(), pending.size());
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fputs(usage, stderr);
        return 2;
    }
    std::string m = argv[1];
    Mode mode;
    if (m == "relay")
        mode = Mode::relay;
    else if (m == "echo")
        mode = Mode::echo;
    else if (m == "sink")
        mode = Mode::sink;
    else if (m == "source")
        mode = Mode::source;
    else if (m == "respond")
        mode = Mode::respond;
    else if (m == "tell")
        mode = Mode::tell;
    else if (m == "greet")
        mode = Mode::greet;
    else {
        fputs(usage, m == "--help" ? stdout : stderr);
        return m == "--help" ? 0 : 2;
    }
    // An invalid start value, so leaving out --port ends in the usage text.
    int port = -1;
    size_t block = 0, size = 11264;
    bool cork = false;
    // Options come in name and value pairs, hence the step of two; i + 1 < argc keeps the value
    // inside argv.
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0)
            port = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--block") == 0)
            block = static_cast<size_t>(atol(argv[i + 1]));
        else if (strcmp(argv[i], "--size") == 0)
            size = static_cast<size_t>(atol(argv[i + 1]));
        else if (strcmp(argv[i], "--cork") == 0)
            cork = atoi(argv[i + 1]) != 0;
    }
    // --block 0 means the same as no --block: the default for the mode.
    if (block == 0) block = mode == Mode::echo ? 4096 : 65536;
    static const char prompt[] = "\r\nYour choice (T, W, X, or ? for help): ";
    // The lower bound on size keeps the later unsigned subtractions from wrapping: size - (sizeof
    // prompt - 1) for the reply and size - 2 for a tell line. The prompt has 40 characters and its
    // array 41 bytes, so 41 is the smallest size accepted. A negative --block or --size turns into
    // a huge size_t and fails the upper bound.
    if (port < 0 || port > 65535 || block == 0 || block > (1u << 24) || size < sizeof prompt ||
        size > (1u << 24)) {
        fputs(usage, stderr);
        return 2;
    }
    // The sends to clients pass MSG_NOSIGNAL already; this also covers a write to a closed stdout.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, onsig);
    signal(SIGTERM, onsig);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restart bind the same port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Bound to loopback, so only clients on the same machine can connect.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(lfd, SOMAXCONN) < 0) {
        perror("kxraw: listen");
        return 1;
    }
    socklen_t len = sizeof sa;
    // With --port 0 the kernel picks the port at bind, so the real number has to be read back
    // before it is printed.
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);
    printf("%d\n", ntohs(sa.sin_port));
    // Stdout is fully buffered when it is a pipe, so without the flush a script waiting for the
    // port would get nothing. The socket is listening by now, so a client may connect as soon as
    // it has read the line.
    fflush(stdout);

    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    // Never resized, so references to a Conn stay valid across the loop. Descriptors of 4096 and
    // above are turned away at accept.
    std::vector<Conn> conns(4096);
    std::vector<char> buf(65536);
    const std::string block0(block, 's');
    // Filler plus prompt come to exactly size bytes: by default 11224 times 'r' and the 40
    // characters of the prompt make 11264.
    std::string reply(size - (sizeof prompt - 1), 'r');
    reply += prompt;
    static const unsigned char opening[] = {255, 251, 3, 255, 251, 1, 255, 251, 0, 255, 253, 0};

    std::vector<int> active; // fds of the clients, for the relay's fan-out
    auto closeconn = [&](Conn &c) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        for (size_t k = 0; k < active.size(); k++)
            if (active[k] == c.fd) {
                // Order in active does not matter, so the last entry fills the gap. This reorders
                // the list, so closeconn must not run while others walks it.
                active[k] = active.back();
                active.pop_back();
                break;
            }
        // Comes last, since the steps above still need c.fd.
        c = Conn{};
    };
    // Output interest only changes when output starts or stops waiting.
    auto want = [&](Conn &c) {
        // A source wants EPOLLOUT even with nothing waiting, because that event is what drives its
        // sending.
        bool out = !c.out.empty() || mode == Mode::source;
        if (out == c.wantout) return;
        c.wantout = out;
        epoll_event e{};
        e.events = EPOLLIN | (out ? EPOLLOUT : 0u);
        e.data.fd = c.fd;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
    };
    // A line from c to every other client.
    auto others = [&](const Conn &c, const std::string &line) {
        for (int ofd : active) {
            Conn &o = conns[static_cast<size_t>(ofd)];
            if (ofd == c.fd) continue;
            // A failed client is only marked here: closing it would change active under this loop.
            // For one with output left over, want is called at once, as it may have no event of
            // its own in this batch.
            if (!push(o, line.data(), line.size()))
                o.eof = true;
            else if (!o.out.empty())
                want(o);
        }
    };

    epoll_event evs[256];
    while (!stop) {
        // A signal makes epoll_wait return -1, so the loop below is skipped and stop is tested.
        // The one-second timeout covers a signal that lands just between that test and the wait.
        int n = epoll_wait(ep, evs, 256, 1000);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == lfd) {
                // Takes every connection waiting, until accept4 on the non-blocking listener has
                // no more to give.
                for (;;) {
                    int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) break;
                    if (static_cast<size_t>(c) >= conns.size()) {
                        close(c);
                        continue;
                    }
                    // Without this, Nagle's algorithm could hold back a small send while earlier
                    // data is unacknowledged, and the delay would show in the measured times.
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    conns[static_cast<size_t>(c)].fd = c;
                    // Has to agree with the events registered just below, or want would later skip
                    // a change that is needed.
                    conns[static_cast<size_t>(c)].wantout = mode == Mode::source;
                    active.push_back(c);
                    epoll_event e{};
                    e.events = EPOLLIN | (mode == Mode::source ? EPOLLOUT : 0u);
                    e.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                    if (mode == Mode::greet)
                        push(conns[static_cast<size_t>(c)], reinterpret_cast<const char *>(opening),
                             sizeof opening);
                }
                continue;
            }
            Conn &c = conns[static_cast<size_t>(fd)];
            if (c.fd < 0) continue;
            bool ok = true;
            if (evs[i].events & EPOLLOUT) {
                // Output left from earlier goes out before any new input is handled. With nothing
                // waiting this returns true at once.
                ok = drain(c);
                // A source keeps its socket full, one block per send.
                while (ok && mode == Mode::source && c.out.empty()) {
                    ssize_t s = send(c.fd, block0.data(), block0.size(), MSG_NOSIGNAL);
                    if (s < 0) {
                        ok = errno == EAGAIN || errno == EWOULDBLOCK;
                        break;
                    }
                    if (static_cast<size_t>(s) < block0.size()) {
                        // The rest of a partly sent block waits in c.out, so the client still sees
                        // whole blocks. The next EPOLLOUT sends it through drain before a new
                        // block starts.
                        c.out.assign(block0, static_cast<size_t>(s), std::string::npos);
                        break;
                    }
                }
            }
            // EPOLLHUP and EPOLLERR arrive unasked; the recv then reports the end or the error,
            // which closes the connection.
            if (ok && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
                // At most 16 reads per event, so one busy client cannot keep the others waiting
                // for good. Epoll is level-triggered here and reports again whatever is left
                // unread.
                for (int r = 0; r < 16 && ok; r++) {
                    // An echo read is also held to the 64 KiB buffer, so a larger --block still
                    // reads 65536 bytes at most.
                    size_t rdsize = mode == Mode::echo ? std::min(block, buf.size()) : buf.size();
                    ssize_t got = recv(c.fd, buf.data(), rdsize, 0);
                    if (got < 0) {
                        // Nothing to read, or an interrupted call, keeps the connection; any other
                        // error closes it.
                        ok = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
                        break;
                    }
                    if (got == 0) {
                        if (mode == Mode::echo && !c.out.empty()) {
                            // The echo still waiting leaves first, then "done":
                            // the client reads until it.
                            fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
                            // With the socket now blocking, send waits instead of returning
                            // EAGAIN, so on success c.out is empty and "done" follows the last
                            // echoed byte.
                            ok = drain(c);
                        }
                        if (ok && (mode == Mode::sink || mode == Mode::echo)) push(c, "done", 4);
                        // The client's end closes the connection in every mode, through the same
                        // path as an error.
                        ok = false;
                        break;
                    }
                    if (mode == Mode::respond) {
                        // With --cork the replies to one read leave corked, as
                        // kxserver corks a flush that takes several sends.
                        bool corked = false;
                        for (ssize_t k = 0; k < got && ok; k++) {
                            // Only an LF counts as the end of a request, so two lines in one read
                            // get two full replies and a line split over two reads gets one.
                            if (buf[static_cast<size_t>(k)] != '\n') continue;
                            if (cork && !corked) {
                                setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
                                corked = true;
                            }
                            // With --block 4096 the default 11264 bytes go out as 4096, 4096 and
                            // 3072. Once the socket is full, push queues the remaining pieces in
                            // c.out, and drain later sends them together rather than in pieces.
                            for (size_t at = 0; at < reply.size() && ok; at += block)
                                ok = push(c, reply.data() + at, std::min(block, reply.size() - at));
                        }
                        if (corked) {
                            int zero = 0;
                            // Taking the cork off sends the last partial segment at once instead
                            // of leaving it held back.
                            setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
                        }
                    }
                    if (mode == Mode::echo) ok = push(c, buf.data(), static_cast<size_t>(got));
                    if (mode == Mode::tell) {
                        ok = push(c, buf.data(), static_cast<size_t>(got));
                        for (ssize_t k = 0; k < got; k++) {
                            char ch = buf[static_cast<size_t>(k)];
                            if (ch != '\n') {
                                // Room is kept for the CR LF; characters past size - 2 are dropped
                                // until the LF comes.
                                if (c.line.size() < size - 2) c.line += ch;
                                continue;
                            }
                            // Formatted once into the block that leaves.
                            if (!c.line.empty() && c.line.back() == '\r') c.line.pop_back();
                            // Cuts or pads, so that each line makes exactly size bytes. By default
                            // "hello" becomes 11262 characters with its spaces, then CR LF; an
                            // empty line becomes a full block of spaces.
                            c.line.resize(size - 2, ' ');
                            c.line += "\r\n";
                            others(c, c.line);
                            c.line.clear();
                        }
                    }
                    if (mode == Mode::relay) {
                        ok = push(c, buf.data(), static_cast<size_t>(got));
                        for (ssize_t k = 0; k < got; k++) {
                            char ch = buf[static_cast<size_t>(k)];
                            // A typed character erased again (kxload's echo
                            // probe) leaves the line, as a line editor takes
                            // it out: it must not reach the others, whose
                            // probes would take it for their own echo.
                            if (ch == '\b' || ch == 0x7f) {
                                // "ab", a backspace, "c" and LF reach the others as "ac" and LF,
                                // while the sender got all five bytes echoed. On an empty line
                                // there is nothing to erase.
                                if (!c.line.empty()) c.line.pop_back();
                                continue;
                            }
                            c.line += ch;
                            // CR and LF each end a line, so "hi" with CR LF goes out as "hi" plus
                            // CR, then a lone LF. A line with neither is passed on in pieces of
                            // 4096 characters, which bounds c.line.
                            if (ch != '\n' && ch != '\r' && c.line.size() < 4096) continue;
                            others(c, c.line);
                            c.line.clear();
                        }
                    }
                    // A short read means the socket was most likely empty, so the extra recv that
                    // would return EAGAIN is saved. Data or an end arriving later raises a new
                    // event.
                    if (static_cast<size_t>(got) < rdsize) break;
                }
            }
            if (!ok) {
                closeconn(c);
                continue;
            }
            // Runs after both output and input, since either may have changed whether something is
            // waiting.
            want(c);
        }
        // Closes the clients marked during the batch. Going from the back is needed because
        // closeconn moves the last entry into the gap: that entry has been checked already, so
        // none is missed.
        for (size_t k = active.size(); k-- > 0;)
            if (k < active.size() && conns[static_cast<size_t>(active[k])].eof)
                closeconn(conns[static_cast<size_t>(active[k])]);
    }
    return 0;
}
