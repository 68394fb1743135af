// The TCP/IP service and the channel library on real sockets: input that fills
// the buffer pauses reading, the module's bracket keeps inwptr still, output
// queues are bounded and pumped through the slots, output of a turn leaves at
// its end, write interest follows waiting output, refusals and ends of calls
// reach the right party, a flooder reads its fair share of a turn, a peer that
// leaves frees its line, and a channel that sends beyond its optional receive
// budget waits while the others are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <event2/event.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/host/loop.h"
#include "host/core/core.h"
#include "tests/host/stubs.h"

namespace {

struct Admission {
    int accepted;
    int reason;
    int chan;
};
std::vector<Admission> admissions;
int reads;
int readsof[4]; // reads per channel, for the first few channels
// The reader reports a RECEIVE failure after each read and goes on using the
// record, as the module may between a failure and its return.
bool failinread;

// Reads like the module's receive path: inside the bracket, at most the room.
void reader(tcprec *rec) {
    reads++;
    if (rec->chan >= 0 && rec->chan < 4) readsof[rec->chan]++;
    int tok = iskopen();
    inbufobj *in = rec->inbuf;
    uint16_t room = in->inroom(in);
    if (room > 0) {
        int n = wsk::recv(rec->socket, in->inwptr, room, 0);
        if (n > 0 && failinread) {
            svrfail(rec->chan, "RECEIVE", rec->server->srvarg);
            in->incmit(in, n);
            sndop(rec, "\xff\xfb\x01", 3);
            tcpsnd(rec);
        } else if (n > 0) {
            in->incmit(in, n);
        } else if (n == 0) {
            sktcnc(0, rec->socket);
            sktcnc(1, rec->socket);
            bbsdsc(rec->chan);
        }
    }
    iskclose(tok);
}

// Admits every bound call, opening with three bytes as the module does.
void admit(int accepted) {
    admissions.push_back({accepted, ijreas, accepted ? usrnum : -1});
    if (!accepted) {
        char text[32];
        int n = snprintf(text, sizeof text, "busy %d\r\n", numcdi("TCP/IP"));
        wsk::send(clskt, text, n, 0);
        return;
    }
    tcprec *rec = &tcpipinf[usrnum];
    bbscon(usrnum);
    sktnfy(0, clskt, reader, rec, usrnum);
    sndop(rec, "\xff\xfb\x03", 3);
    tcpsnd(rec);
}

// Refuses every bound call as the module does when Telnet is off: a parting
// text through byendl, and nothing more to end the call.
void farewell(int accepted) {
    admissions.push_back({accepted, ijreas, accepted ? usrnum : -1});
    if (accepted) byendl(1, 7);
}

// Selects a message block whose entry 1 is the parting text "Bye %d".
void farewellblock() {
    static const kx::Entry ents[] = {{1, "BYE", 't', "d", 0, 0}};
    kx::schema("bye.mcv", ents, std::size(ents));
    std::string dir = ::testing::TempDir() + "kxbye";
    mkdir(dir.c_str(), 0700);
    FILE *f = fopen((dir + "/bye.mcv").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("[BYE]\nno = 1\nvalue = \"Bye %d\\n\"\n", f);
    fclose(f);
    core::setconfdir(dir);
    opnmsg("bye.mcv");
    core::setconfdir("");
}

// A block transmit slot that takes at most cap bytes a call and sends them;
// with cap 0 it fills outbuf instead, as a slot whose socket is full would.
size_t mitcap = 65535;
std::vector<size_t> blocks;
int mit(tcprec *rec, const char *blk, uint16_t n) {
    blocks.push_back(n);
    if (mitcap == 0) {
        if (rec->outcnt == 0) {
            memset(rec->outbuf, 'o', 10);
            rec->outcnt = 10;
        }
        return 0;
    }
    size_t take = std::min<size_t>(n, mitcap);
    // Through the platform's send, as the module's slot sends.
    int s = wsk::send(rec->socket, blk, static_cast<int>(take), 0);
    return s < 0 ? 0 : s;
}

class Service : public ::testing::Test {
  protected:
    event_base *base = nullptr;
    std::vector<int> clients;
    int port = 0;

    void start(int channels, void (*routine)(int) = admit) {
        stub::reset();
        admissions.clear();
        blocks.clear();
        reads = 0;
        memset(readsof, 0, sizeof readsof);
        failinread = false;
        mitcap = 65535;
        kx::Settings &s = core::mutsettings();
        s.bind = "127.0.0.1";
        s.inbuf_size = 256;
        s.outq_limit = 1024;
        core::mutlimits().max_calls_per_addr = 8;
        core::mutlimits().hangup_drain = 10;
        core::mutlimits().input_rate = 0;
        core::mutlimits().input_burst = 32768;
        base = event_base_new();
        nterms = channels;
        ASSERT_TRUE(core::tcpsetup(base, nterms));
        ASSERT_EQ(regtcpsvr("Telnet", 0, 5, routine), 1);
        port = core::boundport("Telnet");
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        for (int fd : clients)
            close(fd);
        core::tcpshutdown();
        if (base) event_base_free(base);
        EXPECT_EQ(core::iskdepth, 0);
        EXPECT_EQ(core::inmod, 0);
    }

    // Runs the loop until cond holds; false after a bound of three seconds.
    bool until(const std::function<bool()> &cond) {
        return kxtest::rununtil(base, cond, std::chrono::seconds(3));
    }

    int dial() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        clients.push_back(fd);
        return fd;
    }
    // Dials and waits until the call is admitted; returns its channel.
    int call(int &fd) {
        size_t before = admissions.size();
        fd = dial();
        if (!until([&] { return admissions.size() > before; })) return -1;
        return admissions.back().chan;
    }
    // What the client has received so far; eof set when the server closed.
    std::string got(int fd, bool *eof = nullptr) {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 && eof) *eof = true;
            return out;
        }
    }
    std::string receive(int fd, size_t want, bool *eof = nullptr) {
        std::string all;
        bool end = false;
        until([&] {
            all += got(fd, &end);
            return all.size() >= want || end;
        });
        if (eof) *eof = end;
        return all;
    }
};

TEST_F(Service, FullInputBufferPausesReadingUntilTheServerTakes) {
    start(2);
    int fd;
    int ch = call(fd);
    ASSERT_GE(ch, 0);
    std::string sent;
    for (int i = 0; i < 5000; i++)
        sent += static_cast<char>('a' + i % 26);
    ASSERT_EQ(send(fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    ASSERT_TRUE(until([&] { return core::committed(ch) == 256; }));
    EXPECT_EQ(core::inroomof(ch), 0u);
    // Unread data waits in the socket, yet nothing reads it: no busy loop.
    int before = reads;
    for (int i = 0; i < 50; i++)
        event_base_loop(base, EVLOOP_NONBLOCK);
    EXPECT_EQ(reads, before);
    // The server hears of input only after the module's call has returned.
    ASSERT_FALSE(stub::of("input").empty());
    for (const stub::Call &c : stub::of("input")) {
        EXPECT_EQ(c.inmod, 0);
        EXPECT_EQ(c.isk, 0);
    }
    // Taking input frees room and reading goes on, in order, to the end.
    std::string taken(256, '\0');
    ASSERT_EQ(kx::input(ch, taken.data(), taken.size()), 256u);
    stub::takes = 100;
    ASSERT_TRUE(until(
        [&] { return taken.size() + stub::taken.size() + core::committed(ch) == sent.size(); }));
    char rest[256];
    size_t n = kx::input(ch, rest, sizeof rest);
    EXPECT_EQ(taken + stub::taken + std::string(rest, n), sent);
    EXPECT_EQ(bturep(ch, 0), static_cast<int32_t>(sent.size()));
}

TEST_F(Service, BracketKeepsInwptrAndUncommittedBytes) {
    start(1);
    int fd;
    int ch = call(fd);
    ASSERT_GE(ch, 0);
    ASSERT_EQ(send(fd, "hello", 5, 0), 5);
    ASSERT_TRUE(until([&] { return core::committed(ch) == 5; }));
    inbufobj *in = tcpipinf[ch].inbuf;
    int tok = iskopen();
    char *p = in->inwptr;
    memcpy(p, "XY", 2); // written, not yet committed
    char buf[8];
    EXPECT_EQ(kx::input(ch, buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "hel");
    btucli(ch); // the uncommitted bytes are not input yet, so they stay
    EXPECT_EQ(core::committed(ch), 0u);
    EXPECT_EQ(in->inwptr, p);
    EXPECT_EQ(std::string(p, 2), "XY");
    in->incmit(in, 2);
    iskclose(tok);
    EXPECT_EQ(kx::input(ch, buf, sizeof buf), 2u);
    EXPECT_EQ(std::string(buf, 2), "XY");
    EXPECT_EQ(core::inroomof(ch), 256u); // compacted once the bracket closed
}

TEST_F(Service, OutputQueueIsBoundedLockedAndPumpedInWholeBlocks) {
    start(1);
    int fd;
    int ch = call(fd);
    ASSERT_GE(ch, 0);
    receive(fd, 3); // the opening
    btuolk(ch, 1);
    std::string lots(5000, 'q');
    EXPECT_EQ(kx::output(ch, lots), 1024u);
    EXPECT_EQ(kx::output(ch, "more"), 0u);
    btuclo(ch);
    EXPECT_EQ(core::queued(ch), 0u);
    std::string text;
    for (int i = 0; i < 300; i++)
        text += static_cast<char>('A' + i % 26);
    EXPECT_EQ(kx::output(ch, text), 300u);
    tcpipinf[ch].mitrou = mit;
    mitcap = 100;
    for (int i = 0; i < 20; i++)
        event_base_loop(base, EVLOOP_NONBLOCK); // locked: nothing moves
    EXPECT_TRUE(blocks.empty());
    btuolk(ch, 0);
    EXPECT_EQ(receive(fd, 300), text);
    // Each call of the slot was offered all that was queued.
    EXPECT_EQ(blocks, (std::vector<size_t>{300, 200, 100}));
    EXPECT_EQ(bturep(ch, 0), 300);
}

// The slot's sends of one flush leave in one write: ten blocks of 100 bytes
// are one system call.  When the socket is full, what it did not take waits
// ahead of later output and leaves, in order, once it is writable again;
// urgent data meanwhile fails as it would on a full socket, for it must not
// overtake the bytes already sent.
TEST_F(Service, SendsOfAFlushAreCombined) {
    start(1);
    core::mutsettings().outq_limit = 1 << 20;
    int fd;
    int ch = call(fd);
    ASSERT_GE(ch, 0);
    receive(fd, 3);
    tcpipinf[ch].mitrou = mit;
    mitcap = 100;
    std::string text;
    for (int i = 0; i < 1000; i++)
        text += static_cast<char>('a' + i % 26);
    uint64_t before = core::socketwrites;
    EXPECT_EQ(kx::output(ch, text), 1000u);
    EXPECT_EQ(receive(fd, 1000), text);
    EXPECT_EQ(blocks.size(), 10u);
    EXPECT_EQ(core::socketwrites - before, 1u);

    int small = 4096;
    setsockopt(core::chans[static_cast<size_t>(ch)].fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    mitcap = 4096;
    std::string lots;
    for (int i = 0; i < 300000; i++)
        lots += static_cast<char>('A' + i % 26 + (i / 26) % 7);
    EXPECT_EQ(kx::output(ch, lots), lots.size());
    // Runs the loop until the combined output waits on a full socket.
    ASSERT_TRUE(until([&] { return core::chans[static_cast<size_t>(ch)].sendbuf.size() > 0 &&
                                   core::chans[static_cast<size_t>(ch)].wrarmed; }));
    EXPECT_EQ(wsk::send(tcpipinf[ch].socket, "!", 1, wsk::MSG_OOB), wsk::SOCKET_ERROR);
    EXPECT_EQ(wsk::WSAGetLastError(), wsk::WSAEWOULDBLOCK);
    EXPECT_EQ(kx::output(ch, "tail"), 4u);
    EXPECT_EQ(receive(fd, lots.size() + 4), lots + "tail");
    EXPECT_TRUE(until([&] { return core::drained(ch) && !core::chans[static_cast<size_t>(ch)].wrarmed; }));
}

TEST_F(Service, WriteInterestOnlyWhileOutputWaits) {
    start(1);
    int fd;
    int ch = call(fd);
    ASSERT_GE(ch, 0);
    receive(fd, 3);
    EXPECT_FALSE(core::chans[static_cast<size_t>(ch)].wrarmed);
    tcpipinf[ch].mitrou = mit;
    mitcap = 0;
    EXPECT_EQ(kx::output(ch, std::string(50, 'z')), 50u);
    // Gathered for the end of the turn: nothing offered to the slot yet.
    EXPECT_TRUE(blocks.empty());
    ASSERT_TRUE(until([&] { return tcpipinf[ch].outcnt == 10; }));
    EXPECT_TRUE(core::chans[static_cast<size_t>(ch)].wrarmed);
    mitcap = 65535;
    EXPECT_EQ(receive(fd, 60), std::string(10, 'o') + std::string(50, 'z'));
    EXPECT_TRUE(until([&] { return !core::chans[static_cast<size_t>(ch)].wrarmed; }));
    EXPECT_EQ(tcpipinf[ch].outcnt, 0);
}

TEST_F(Service, OutputOfATurnLeavesTogetherAtItsEnd) {
    start(1);
    int fd;
    int ch = call(fd);
    ASSERT_GE(ch, 0);
    receive(fd, 3);
    tcpipinf[ch].mitrou = mit;
    // A reply the module queues and asks to be sent, then three writes of
    // the server: one send of the reply, then one block of all three.
    sndop(&tcpipinf[ch], "\xff\xfd\x18", 3);
    tcpsnd(&tcpipinf[ch]);
    EXPECT_EQ(tcpipinf[ch].outcnt, 3);
    for (const char *t : {"one ", "two ", "three"})
        kx::output(ch, t);
    EXPECT_EQ(core::queued(ch), 13u);
    EXPECT_EQ(receive(fd, 16), "\xff\xfd\x18one two three");
    EXPECT_EQ(blocks, (std::vector<size_t>{13}));
    EXPECT_EQ(tcpipinf[ch].outcnt, 0);
    // Output that another channel's work writes (a teleconference line)
    // leaves as it is written.
    blocks.clear();
    core::serving = ch + 1;
    kx::output(ch, "a line");
    core::serving = -1;
    EXPECT_EQ(blocks, (std::vector<size_t>{6}));
    EXPECT_EQ(receive(fd, 6), "a line");
    // Offered from the writer's block: what the slot does not take is
    // queued, and leaves after what the slot holds once the socket takes.
    blocks.clear();
    mitcap = 0;
    core::serving = ch + 1;
    EXPECT_EQ(kx::output(ch, "next line"), 9u);
    core::serving = -1;
    EXPECT_EQ(blocks, (std::vector<size_t>{9}));
    EXPECT_EQ(core::queued(ch), 9u);
    EXPECT_TRUE(core::chans[static_cast<size_t>(ch)].wrarmed);
    mitcap = 65535;
    EXPECT_EQ(receive(fd, 19), std::string(10, 'o') + "next line");
    EXPECT_TRUE(until([&] { return core::drained(ch); }));
    // A socket's worth is not held back for the end of the turn.
    blocks.clear();
    core::mutsettings().outq_limit = 4096;
    EXPECT_EQ(kx::output(ch, std::string(3000, 'w')), 3000u);
    EXPECT_EQ(blocks, (std::vector<size_t>{3000}));
    EXPECT_EQ(receive(fd, 3000), std::string(3000, 'w'));
}

// A batch (a line said to a room) keeps what the slots send for each socket
// and writes it when the batch ends, in the order it was written; what a
// full socket does not take waits for the socket, still in order.
TEST_F(Service, ABatchWritesEachSocketsOutputAtItsEnd) {
    start(2);
    int fa, fb;
    int a = call(fa), b = call(fb);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    receive(fa, 3);
    receive(fb, 3);
    tcpipinf[a].mitrou = mit;
    tcpipinf[b].mitrou = mit;
    core::batchbegin();
    kx::output(a, "one ");
    kx::output(b, "to b");
    kx::output(a, "two");
    EXPECT_EQ(got(fa) + got(fb), "");
    core::batchend();
    // Written by batchend itself: it arrives without another turn of the
    // loop, whose end would flush output gathered for it.
    auto arrived = [&](int fd, size_t want) {
        std::string all;
        pollfd pf{fd, POLLIN, 0};
        while (all.size() < want && poll(&pf, 1, 3000) == 1)
            all += got(fd);
        return all;
    };
    EXPECT_EQ(arrived(fa, 7), "one two");
    EXPECT_EQ(arrived(fb, 4), "to b");
    EXPECT_FALSE(core::chans[static_cast<size_t>(a)].wrarmed);

    // The socket full before the batch: its bytes wait for write interest.
    int sfd = core::chans[static_cast<size_t>(a)].fd;
    size_t fill = 0;
    for (std::string k(4096, 'f');;) {
        ssize_t n = ::send(sfd, k.data(), k.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        fill += static_cast<size_t>(n);
    }
    core::batchbegin();
    kx::output(a, "after the fill");
    core::batchend();
    EXPECT_TRUE(core::chans[static_cast<size_t>(a)].wrarmed);
    EXPECT_EQ(receive(fa, fill + 14), std::string(fill, 'f') + "after the fill");
    EXPECT_TRUE(until([&] { return core::drained(a); }));

    int small = 4096;
    setsockopt(core::chans[static_cast<size_t>(a)].fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    core::mutsettings().outq_limit = 1 << 20;
    std::string want;
    core::batchbegin();
    for (int i = 0; i < 1000; i++) {
        std::string l(400, static_cast<char>('a' + i % 26));
        ASSERT_EQ(kx::output(a, l), l.size());
        want += l;
    }
    kx::output(b, "and b");
    core::batchend();
    EXPECT_TRUE(core::chans[static_cast<size_t>(a)].wrarmed);
    EXPECT_EQ(receive(fb, 5), "and b");
    std::string all = receive(fa, want.size());
    EXPECT_EQ(all.size(), want.size());
    EXPECT_TRUE(all == want);
    EXPECT_TRUE(until([&] { return core::drained(a); }));
}

TEST_F(Service, ChannelWithoutSlotsGetsItsOutputRaw) {
    start(1);
    int fd;
    int ch = call(fd);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(kx::output(ch, "plain\xff\r"), 7u);
    EXPECT_EQ(receive(fd, 10), "\xff\xfb\x03plain\xff\r");
    EXPECT_EQ(bturep(ch, 0), 7);
}

TEST_F(Service, SessionBeginsAfterAdmissionHasSentItsOpening) {
    start(1);
    stub::greeting = "Welcome\r\n";
    int fd;
    int ch = call(fd);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(receive(fd, 12), "\xff\xfb\x03Welcome\r\n");
    ASSERT_EQ(stub::of("connect").size(), 1u);
    EXPECT_EQ(stub::of("connect")[0].inmod, 0);
    EXPECT_TRUE(kx::connected(ch));
    EXPECT_EQ(kx::peer(ch), "127.0.0.1");
}

TEST_F(Service, RefusalsCarryTheirReason) {
    start(2);
    int a, b;
    ASSERT_EQ(call(a), 0);
    ASSERT_EQ(call(b), 1);
    EXPECT_LT(tcpipinf[0].mark, tcpipinf[1].mark);
    int c = dial();
    ASSERT_TRUE(until([&] { return admissions.size() == 3; }));
    EXPECT_EQ(admissions[2].accepted, 0);
    EXPECT_EQ(admissions[2].reason, 1); // every channel busy
    bool eof = false;
    EXPECT_EQ(receive(c, 100, &eof), "busy 2\r\n");
    EXPECT_TRUE(eof);

    core::mutlimits().max_calls_per_addr = 2;
    shutdown(b, SHUT_WR);
    ASSERT_TRUE(until([] { return stub::of("gone").size() == 1; }));
    core::mutlimits().max_calls_per_addr = 1;
    dial();
    ASSERT_TRUE(until([&] { return admissions.size() == 4; }));
    EXPECT_EQ(admissions[3].accepted, 0);
    EXPECT_EQ(admissions[3].reason, 3); // too many calls from this address
}

TEST_F(Service, CallerGoneEndsTheCallAfterTheModuleReturns) {
    start(1);
    int fd;
    int ch = call(fd);
    ASSERT_GE(ch, 0);
    shutdown(fd, SHUT_WR);
    ASSERT_TRUE(until([] { return stub::of("gone").size() == 1; }));
    EXPECT_EQ(stub::of("gone")[0].chan, ch);
    EXPECT_EQ(stub::of("gone")[0].inmod, 0);
    EXPECT_EQ(stub::of("gone")[0].isk, 0);
    EXPECT_EQ(core::chans[static_cast<size_t>(ch)].state, core::FREE);
    EXPECT_EQ(tcpipinf[ch].server, nullptr);
    EXPECT_FALSE(kx::connected(ch));
    bool eof = false;
    receive(fd, 100, &eof);
    EXPECT_TRUE(eof);
    // The channel serves the next caller.
    int again;
    EXPECT_EQ(call(again), ch);
}

TEST_F(Service, CallersInputIsWipedWhenTheCallEnds) {
    start(1);
    int fd;
    int ch = call(fd);
    ASSERT_GE(ch, 0);
    ASSERT_EQ(send(fd, "sesame77\r\n", 10, 0), 10);
    ASSERT_TRUE(until([] { return reads > 0; }));
    shutdown(fd, SHUT_WR);
    ASSERT_TRUE(until([] { return stub::of("gone").size() == 1; }));
    const std::vector<char> &in = core::chans[static_cast<size_t>(ch)].in;
    ASSERT_FALSE(in.empty());
    EXPECT_TRUE(std::all_of(in.begin(), in.end(), [](char b) { return b == 0; }));
}

TEST_F(Service, HangupSendsTheLastOutputThenCloses) {
    start(1);
    int fd;
    int ch = call(fd);
    ASSERT_GE(ch, 0);
    kx::output(ch, "Goodbye\r\n");
    kx::hangup(ch);
    bool eof = false;
    EXPECT_EQ(receive(fd, 100, &eof), "\xff\xfb\x03Goodbye\r\n");
    EXPECT_TRUE(eof);
    EXPECT_EQ(stub::of("gone").size(), 1u);
    EXPECT_EQ(kx::output(ch, "late"), 0u);
}

TEST_F(Service, PartingTextFromAdmissionEndsTheCallWithoutASession) {
    farewellblock();
    start(1, farewell);
    int fd = dial();
    bool eof = false;
    EXPECT_EQ(receive(fd, 100, &eof), "Bye 7\r\n");
    EXPECT_TRUE(eof);
    EXPECT_TRUE(stub::of("connect").empty());
    ASSERT_EQ(stub::of("gone").size(), 1u);
    EXPECT_EQ(stub::of("gone")[0].inmod, 0);
    EXPECT_EQ(core::chans[0].state, core::FREE);
}

TEST_F(Service, FailureReportedInsideTheModuleEndsTheCallAfterItReturns) {
    start(2);
    int a, b;
    int cha = call(a);
    int chb = call(b);
    ASSERT_GE(chb, 0);
    failinread = true;
    ASSERT_EQ(send(a, "abc", 3, 0), 3);
    ASSERT_TRUE(until([] { return stub::of("gone").size() == 1; }));
    EXPECT_EQ(stub::of("gone")[0].chan, cha);
    EXPECT_EQ(stub::of("gone")[0].inmod, 0);
    EXPECT_EQ(stub::of("gone")[0].isk, 0);
    // Nothing queued after the failure left, and the input was not passed on.
    bool eof = false;
    EXPECT_EQ(receive(a, 100, &eof), "\xff\xfb\x03");
    EXPECT_TRUE(eof);
    EXPECT_TRUE(stub::of("input").empty());
    EXPECT_TRUE(kx::connected(chb));
}

TEST_F(Service, SocketFailureEndsOnlyThatCall) {
    start(2);
    int a, b;
    int cha = call(a);
    int chb = call(b);
    ASSERT_GE(chb, 0);
    svrfail(cha, "RECEIVE", tcpipinf[cha].server->srvarg);
    ASSERT_TRUE(until([] { return stub::of("gone").size() == 1; }));
    EXPECT_EQ(stub::of("gone")[0].chan, cha);
    EXPECT_TRUE(kx::connected(chb));
    EXPECT_EQ(kx::output(chb, "still here"), 10u);
    EXPECT_EQ(receive(b, 13), "\xff\xfb\x03still here");
}

TEST_F(Service, FlooderReadsItsShareATurnWhileOthersAreRead) {
    start(2);
    stub::takes = 4096; // the server takes all input at once: the buffer never fills
    int a, b;
    int cha = call(a);
    int chb = call(b);
    ASSERT_GE(chb, 0);
    receive(a, 3);
    receive(b, 3);
    std::string sent;
    for (int i = 0; i < 8192; i++)
        sent += static_cast<char>('a' + i % 26);
    ASSERT_EQ(send(a, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    ASSERT_EQ(send(b, "HELLO", 5, 0), 5);
    // The other channel is read in the first turns, long before the flood is.
    ASSERT_TRUE(until([&] { return bturep(chb, 0) == 5; }));
    EXPECT_LE(bturep(cha, 0), 2 * 256 * core::TURNREADS);
    // The flood is read on, its share of input buffers a turn, whole and in
    // order.
    ASSERT_TRUE(until([&] { return bturep(cha, 0) == static_cast<int32_t>(sent.size()); }));
    EXPECT_GE(readsof[cha], static_cast<int>(sent.size() / 256));
    std::string froma;
    for (char ch : stub::taken)
        if (ch >= 'a' && ch <= 'z') froma += ch;
    EXPECT_EQ(froma, sent);
}

// A caller who floods and leaves, while reading is paused by a full input
// buffer (the server takes nothing), by a FIN or by a reset: the call ends
// within a second, its unread input dropped.
TEST_F(Service, PeerWhoLeavesWhileReadingIsPausedFreesTheLine) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "FIN");
        start(1);
        int fd;
        int ch = call(fd);
        ASSERT_GE(ch, 0);
        // Within the server's receive buffer, so that the FIN is right behind it.
        std::string flood(20000, 'f');
        ssize_t n = send(fd, flood.data(), flood.size(), 0);
        ASSERT_GT(n, 4096);
        ASSERT_TRUE(until([&] { return core::inroomof(ch) == 0 && !core::chans[0].rdarmed; }));
        if (reset) {
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            close(fd);
            clients.clear();
        } else {
            shutdown(fd, SHUT_WR);
        }
        EXPECT_TRUE(kxtest::rununtil(base, [] { return stub::of("gone").size() == 1; },
                                     std::chrono::milliseconds(1000)));
        EXPECT_EQ(core::chans[0].state, core::FREE);
        EXPECT_LT(bturep(ch, 0), static_cast<int32_t>(n));
        TearDown();
        clients.clear();
        base = nullptr;
    }
}

TEST_F(Service, FlooderBeyondItsBudgetWaitsWhileOthersAreRead) {
    start(2);
    const int64_t rate = 2048, burst = 1100;
    core::mutlimits().input_rate = rate;
    core::mutlimits().input_burst = static_cast<int>(burst);
    stub::takes = 4096; // the server takes all input at once: the buffer never fills
    auto t0 = std::chrono::steady_clock::now();
    int a, b;
    int cha = call(a);
    int chb = call(b);
    ASSERT_EQ(cha, 0);
    ASSERT_EQ(chb, 1);
    // Raw bytes read from a socket never exceed the burst plus what the rate
    // has earned since the call began.
    auto bound = [&] {
        std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
        return burst + static_cast<int64_t>(static_cast<double>(rate) * t.count()) + 1;
    };
    std::string sent;
    for (int i = 0; i < 3072; i++)
        sent += static_cast<char>('a' + i % 26);
    ASSERT_EQ(send(a, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    const core::Chan &ca = core::chans[0];
    ASSERT_TRUE(until([&] { return ca.rdthrottled; }));
    EXPECT_FALSE(ca.rdarmed);
    EXPECT_GE(bturep(cha, 0), burst);
    EXPECT_LE(bturep(cha, 0), bound());
    // The other channel is read while the flooder's data waits in its socket.
    ASSERT_EQ(send(b, "HELLO", 5, 0), 5);
    ASSERT_TRUE(until([&] { return bturep(chb, 0) == 5; }));
    EXPECT_LT(bturep(cha, 0), static_cast<int32_t>(sent.size()));
    EXPECT_LE(bturep(cha, 0), bound());
    // Once the budget refills, the rest is read, in order and whole.
    ASSERT_TRUE(until([&] { return bturep(cha, 0) == static_cast<int32_t>(sent.size()); }));
    EXPECT_LE(bturep(cha, 0), bound());
    std::string froma;
    for (char ch : stub::taken)
        if (ch >= 'a' && ch <= 'z') froma += ch;
    EXPECT_EQ(froma, sent);
    EXPECT_NE(stub::taken.find("HELLO"), std::string::npos);
    // Reading resumed only at refills, each a read of an eighth of a second's
    // worth: a handful of calls, not a call on every turn of the loop.
    std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
    EXPECT_LE(readsof[cha], 8 + static_cast<int>(t.count() * 16));
}

TEST(ReceiveBudget, SettingsAndTheirBounds) {
    core::setconfdir("");
    std::string text, err;
    ASSERT_TRUE(core::readconf("kxserver.toml", text, err)) << err;
    kx::Settings s;
    core::Limits l;
    ASSERT_EQ(core::loadsettings(text, "kxserver.toml", s, l), "");
    EXPECT_EQ(l.input_rate, 0); // off: input is shared fairly per turn instead
    EXPECT_EQ(l.input_burst, 32768);

    const std::pair<std::string, std::string> cases[] = {
        {"input_rate = -1\n",
         "k.toml:1: input_rate: value -1 is out of range 0 to 1073741824"},
        {"input_burst = 1073741825\n",
         "k.toml:1: input_burst: value 1073741825 is out of range 1024 to 1073741824"},
        {"inbuf_size = 8192\ninput_burst = 4096\n", ""},
        {"input_rate = 1024\ninbuf_size = 8192\ninput_burst = 4096\n",
         "k.toml:3: input_burst: value 4096 is below inbuf_size 8192"},
        {"input_rate = 1024\ninbuf_size = 65535\n",
         "k.toml:2: input_burst: value 32768 is below inbuf_size 65535"},
        {"inbuf_size = 8192\ninput_burst = 8192\ninput_rate = 1024\n", ""},
        {"input_rate = 1073741824\n", ""},
    };
    for (auto &[t, msg] : cases) {
        kx::Settings s2;
        core::Limits l2;
        EXPECT_EQ(core::loadsettings(t, "k.toml", s2, l2), msg) << t;
    }
}

} // namespace

// A block slot whose send fails, reported as the module reports it: through
// the record's server.
int32_t failedsrvarg;
int failingmit(tcprec *rec, const char *, uint16_t) {
    failedsrvarg = rec->server ? rec->server->srvarg : -1;
    svrfail(rec->chan, "SEND", failedsrvarg);
    return 0;
}

// The stop flushes what each call has queued, and a send that fails then
// still finds the call's server (a sanitizer build sees any use after free).
TEST_F(Service, StopFlushesEachCallBeforeItsServerGoes) {
    start(1);
    int a;
    int ch = call(a);
    ASSERT_GE(ch, 0);
    tcpipinf[ch].mitrou = failingmit;
    failedsrvarg = 0;
    ASSERT_EQ(kx::output(ch, "goodbye"), 7u);
    core::tcpshutdown();
    EXPECT_EQ(failedsrvarg, 1);
}
