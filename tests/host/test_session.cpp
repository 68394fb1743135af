// Log-on and sign-up on the real core while the password hashing runs off the
// event loop: a result reaches only the call that asked for it, input typed
// during a check is kept, a full queue asks the caller to try again, and the
// stop joins the workers with a check still waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/host/loop.h"
#include "host/core/core.h"
#include "host/server/session.h"

namespace {

using kx::Stage;

// The Telnet module's part, as far as a session needs it: each call is
// admitted, and what the caller sends goes straight into the input buffer.
void reader(tcprec *rec) {
    int tok = iskopen();
    inbufobj *in = rec->inbuf;
    uint16_t room = in->inroom(in);
    if (room > 0) {
        int n = wsk::recv(rec->socket, in->inwptr, room, 0);
        if (n > 0) {
            in->incmit(in, n);
        } else if (n == 0 || wsk::WSAGetLastError() == wsk::WSAECONNRESET) {
            sktcnc(0, rec->socket);
            sktcnc(1, rec->socket);
            bbsdsc(rec->chan);
        }
    }
    iskclose(tok);
}

void admit(int accepted) {
    if (!accepted) return;
    bbscon(usrnum);
    sktnfy(0, clskt, reader, &tcpipinf[usrnum], usrnum);
}

struct Caller {
    int fd = -1;
    std::string seen; // everything received so far
    bool eof = false;
};

class Sessions : public ::testing::Test {
  protected:
    void start(int channels) {
        dir = (std::filesystem::temp_directory_path() / "kxsessXXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        kx::Settings &s = core::mutsettings();
        s = kx::Settings{};
        s.channels = channels;
        s.bind = "127.0.0.1";
        s.datadir = dir;
        // Every channel may log on at once; no penalties from this machine.
        s.prelogon_share = 0;
        s.exempt = "127.0.0.1";
        core::mutlimits().max_calls_per_addr = 0;
        kx::stopping = false;
        core::stopping = false;
        std::string err;
        ASSERT_TRUE(core::openlogs(err)) << err;
        ASSERT_TRUE(kx::server_start());
        core::sethostblk(opnmsg("kxserver.mcv"));
        base = event_base_new();
        ASSERT_TRUE(core::tcpsetup(base, nterms));
        ASSERT_EQ(regtcpsvr("Telnet", 0, 5, admit), 1);
        port = core::boundport("Telnet");
        ASSERT_GT(port, 0);
        ASSERT_EQ(kx::accounts.create("bob", "secret12", "NORMAL", 1000, 0), kx::DbResult::ok);
        ASSERT_EQ(kx::accounts.create("dora", "secret34", "NORMAL", 1000, 0), kx::DbResult::ok);
    }
    void TearDown() override {
        kx::hashes.hold(false);
        kx::server_stop();
        core::stopping = true;
        core::tcpshutdown();
        for (int fd : fds)
            close(fd);
        if (base) event_base_free(base);
        core::stopping = false;
        core::resetblocks();
        core::closelogs();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // Runs the loop until cond holds; false after a bound of ten seconds (a
    // hash takes about 45 ms, more under the sanitizers).
    bool until(const std::function<bool()> &cond) {
        return kxtest::rununtil(base, cond, std::chrono::seconds(10));
    }
    void receive(Caller &c) {
        char buf[4096];
        ssize_t n;
        while ((n = recv(c.fd, buf, sizeof buf, 0)) > 0)
            c.seen.append(buf, static_cast<size_t>(n));
        if (n == 0) c.eof = true;
    }
    // Waits until what the caller has received ends with want.
    bool expect(Caller &c, const std::string &want) {
        bool ok = until([&] {
            receive(c);
            return c.seen.size() >= want.size() &&
                   c.seen.compare(c.seen.size() - want.size(), want.size(), want) == 0;
        });
        EXPECT_TRUE(ok) << "want ..." << want << "\ngot " << c.seen;
        return ok;
    }
    void dial(Caller &c) {
        c = Caller{};
        c.fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(c.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        fcntl(c.fd, F_SETFL, O_NONBLOCK);
        fds.push_back(c.fd);
        expect(c, kx::say(kx::KXGREET) + kx::say(kx::KXUIDP));
    }
    void put(Caller &c, const std::string &bytes) {
        ASSERT_EQ(::send(c.fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // Types line and waits for its echo (none for a password) and the answer.
    void line(Caller &c, const std::string &text, const std::string &answer, bool hidden = false) {
        put(c, text + "\r\n");
        expect(c, (hidden ? std::string() : text) + "\r\n" + answer);
    }
    // Sends a password line (and what follows it) and waits until the
    // session waits for the check.
    void checking(Caller &c, int chan, const std::string &bytes) {
        put(c, bytes);
        EXPECT_TRUE(until([&] { return kx::sessions[chan].stage == Stage::checking; }));
    }
    // Hangs up and waits until the channel is free again.
    void hangup(Caller &c, int chan) {
        std::erase(fds, c.fd);
        close(c.fd);
        c.fd = -1;
        EXPECT_TRUE(until([&] {
            return kx::sessions[chan].stage == Stage::idle && core::chans[chan].state == core::FREE;
        }));
    }
    // The lines of the audit log that begin (after the time stamp) with what.
    std::vector<std::string> audited(const std::string &what) {
        std::ifstream in(dir + "/audit.log");
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            if (l.size() > 20 && l.compare(20, what.size(), what) == 0) out.push_back(l.substr(20));
        return out;
    }
    // bob and dora log on and enter the teleconference, in that order.
    void twointele(Caller &a, Caller &b) {
        dial(a);
        dial(b);
        line(a, "bob", kx::say(kx::KXPWP));
        line(a, "secret12", welcome("bob"), true);
        line(b, "dora", kx::say(kx::KXPWP));
        line(b, "secret34", welcome("dora"), true);
        line(a, "T", kx::say(kx::KXTELIN) + kx::say(kx::KXALONE) + kx::say(kx::KXTELP));
        line(b, "T",
             kx::say(kx::KXTELIN) + kx::say(kx::KXTWHOHD) + kx::say(kx::KXTWHOLN, "bob") +
                 kx::say(kx::KXTELP));
    }
    // bob, dora and sam log on and enter the teleconference, in that order.
    void threeintele(Caller &a, Caller &b, Caller &c) {
        ASSERT_EQ(kx::accounts.create("sam", "secret56", "NORMAL", 1000, 0), kx::DbResult::ok);
        twointele(a, b);
        dial(c);
        line(c, "sam", kx::say(kx::KXPWP));
        line(c, "secret56", welcome("sam"), true);
        line(c, "T",
             kx::say(kx::KXTELIN) + kx::say(kx::KXTWHOHD) + kx::say(kx::KXTWHOLN, "bob") +
                 kx::say(kx::KXTWHOLN, "dora") + kx::say(kx::KXTELP));
    }
    std::string welcome(const char *who) {
        return kx::say(kx::KXWELCOME, who, "1000 credits") + kx::say(kx::KXMENU) + kx::say(kx::KXMENUP);
    }

    std::string dir;
    event_base *base = nullptr;
    int port = 0;
    std::vector<int> fds; // callers' sockets still open
};

// The caller hangs up while the password is checked, and a new call on the
// channel is waiting for a check of its own when the old result comes: that
// result must neither create the account, nor log anyone on, nor answer the
// new call's check.
TEST_F(Sessions, ResultForAnEndedCallIsDropped) {
    start(1);
    // One worker: the old call's result comes first.
    ASSERT_TRUE(kx::hashes.start(1, 8, kx::checked));
    for (bool signup : {true, false}) {
        SCOPED_TRACE(signup ? "sign-up" : "log-on");
        Caller a, b;
        dial(a);
        if (signup) {
            line(a, "NEW", kx::say(kx::KXNEWIDP));
            line(a, "carol", kx::say(kx::KXNEWPWP, 6));
            line(a, "tulips99", kx::say(kx::KXNEWPW2), true);
            kx::hashes.hold(true);
            checking(a, 0, "tulips99\r\n");
        } else {
            line(a, "bob", kx::say(kx::KXPWP));
            kx::hashes.hold(true);
            checking(a, 0, "secret12\r\n");
        }
        uint64_t call = kx::sessions[0].call;
        hangup(a, 0);
        dial(b);
        EXPECT_NE(kx::sessions[0].call, call);
        line(b, "dora", kx::say(kx::KXPWP));
        checking(b, 0, "wrong99\r\n");
        kx::hashes.hold(false);
        ASSERT_TRUE(until([] { return kx::hashes.inflight() == 0; }));
        expect(b, kx::say(kx::KXBADLON) + kx::say(kx::KXUIDP));
        EXPECT_EQ(b.seen, kx::say(kx::KXGREET) + kx::say(kx::KXUIDP) + "dora\r\n" +
                              kx::say(kx::KXPWP) + "\r\n" + kx::say(kx::KXBADLON) +
                              kx::say(kx::KXUIDP));
        EXPECT_EQ(kx::sessions[0].stage, Stage::userid);
        EXPECT_FALSE(kx::sessions[0].online);
        EXPECT_EQ(kx::sessions[0].failures, 1);
        kx::Account acct;
        EXPECT_EQ(kx::accounts.find("carol", acct), kx::DbResult::notfound);
        ASSERT_EQ(kx::accounts.find("bob", acct), kx::DbResult::ok);
        EXPECT_EQ(acct.laston, 0); // never logged on
        // The new call goes on as any other.
        line(b, "dora", kx::say(kx::KXPWP));
        line(b, "secret34", welcome("dora"), true);
        line(b, "X", kx::say(kx::KXBYE, "dora", "1000 credits"));
        hangup(b, 0);
    }
}

// What the caller types while the check runs, in the same read as the
// password and after it, is taken once the check is done, in order.
TEST_F(Sessions, InputTypedDuringACheckIsKept) {
    start(1);
    Caller a;
    dial(a);
    line(a, "bob", kx::say(kx::KXPWP));
    kx::hashes.hold(true);
    checking(a, 0, "secret12\r\nW");
    put(a, "\r\n?\r\n");
    ASSERT_TRUE(until([] { return core::committed(0) > 0; }));
    kx::hashes.hold(false);
    std::string who = kx::say(kx::KXWHOHD) + kx::say(kx::KXWHOLN, "bob", "Main menu", 0);
    expect(a, welcome("bob") + "W\r\n" + who + kx::say(kx::KXMENUP) + "?\r\n" +
                  kx::say(kx::KXHELP) + kx::say(kx::KXMENUP));
    EXPECT_EQ(a.seen.find("secret12"), std::string::npos);
}

// Beyond the queue's bound a caller is told to try again, and can.
TEST_F(Sessions, FullQueueAsksToTryAgain) {
    start(2);
    ASSERT_TRUE(kx::hashes.start(1, 1, kx::checked));
    Caller a, b;
    dial(a);
    dial(b);
    line(a, "bob", kx::say(kx::KXPWP));
    line(b, "dora", kx::say(kx::KXPWP));
    kx::hashes.hold(true);
    checking(a, 0, "secret12\r\n");
    line(b, "secret34", kx::say(kx::KXSYSERR) + kx::say(kx::KXUIDP), true);
    EXPECT_EQ(kx::sessions[1].failures, 0);
    kx::hashes.hold(false);
    expect(a, welcome("bob"));
    line(b, "dora", kx::say(kx::KXPWP));
    line(b, "secret34", welcome("dora"), true);
}

// A stop while a check waits on a held worker still joins, and the caller
// hears of the stop.
TEST_F(Sessions, StopJoinsWorkersWithACheckWaiting) {
    start(1);
    Caller a;
    dial(a);
    line(a, "bob", kx::say(kx::KXPWP));
    kx::hashes.hold(true);
    checking(a, 0, "secret12\r\n");
    kx::server_stop();
    EXPECT_EQ(kx::hashes.inflight(), 0u);
    EXPECT_EQ(kx::sessions[0].stage, Stage::ending);
    expect(a, kx::say(kx::KXSHUT));
    EXPECT_FALSE(kx::sessions[0].online);
}

// end_call, as the sysop's kick uses it: the text replaces the half-typed
// line, the user is logged off with the goodbye, the call closes, and the
// call log holds its begin and its end with the reason; a second end of the
// same call does nothing.  A caller who hangs up is logged as a hang-up.
TEST_F(Sessions, EndCallLogsTheReason) {
    start(1);
    Caller a;
    dial(a);
    line(a, "bob", kx::say(kx::KXPWP));
    line(a, "secret12", welcome("bob"), true);
    put(a, "W");
    ASSERT_TRUE(until([] { return kx::sessions[0].ed.shown() == "W"; }));
    EXPECT_TRUE(kx::end_call(0, kx::EndReason::kicked, "Ended by the sysop.\r\n"));
    EXPECT_FALSE(kx::end_call(0, kx::EndReason::kicked, "again"));
    expect(a, "Ended by the sysop.\r\n" + kx::say(kx::KXBYE, "bob", "1000 credits"));
    ASSERT_TRUE(until([&] {
        receive(a);
        return a.eof;
    }));
    hangup(a, 0);
    Caller b;
    dial(b);
    hangup(b, 0);
    EXPECT_EQ(audited("CALL: "), (std::vector<std::string>{"CALL: channel 0, from 127.0.0.1",
                                                           "CALL: channel 0, from 127.0.0.1"}));
    std::vector<std::string> ends = audited("CALL ENDED: ");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].rfind("CALL ENDED: channel 0, from 127.0.0.1, User-ID: bob, ", 0), 0u);
    EXPECT_TRUE(ends[0].ends_with(" s: kicked")) << ends[0];
    EXPECT_TRUE(ends[1].ends_with(" s: hang-up")) << ends[1];
}

// The module's Interrupt Process at a password prompt cancels the prompt and
// is no attempt; a password too long is refused at sign-up with its reason.
TEST_F(Sessions, PasswordPromptsCancelAndRefuseOverlongPasswords) {
    start(1);
    Caller a;
    dial(a);
    const std::string ip = std::string(8, '\x18') + std::string(12, '\b') + "X\r\b";
    line(a, "bob", kx::say(kx::KXPWP));
    put(a, "sec" + ip);
    expect(a, "\r\n" + kx::say(kx::KXCANCEL) + kx::say(kx::KXUIDP));
    EXPECT_EQ(kx::sessions[0].failures, 0);
    EXPECT_EQ(kx::sessions[0].stage, Stage::userid);
    line(a, "NEW", kx::say(kx::KXNEWIDP));
    line(a, "carol", kx::say(kx::KXNEWPWP, 6));
    std::string longpw(kx::LineEditor::pwmax + 1, 'p');
    line(a, longpw, kx::say(kx::KXPWLONG, int(kx::LineEditor::pwmax)) + kx::say(kx::KXNEWPWP, 6),
         true);
    // Every byte but the line end counts: these two differ only in a control byte.
    line(a,
         "tulips\x01"
         "99",
         kx::say(kx::KXNEWPW2), true);
    line(a, "tulips99", kx::say(kx::KXPWDIFF) + kx::say(kx::KXNEWPWP, 6), true);
    line(a, std::string(kx::LineEditor::pwmax, 'q'), kx::say(kx::KXNEWPW2), true);
    line(a, std::string(kx::LineEditor::pwmax, 'q'),
         kx::say(kx::KXSIGNED, "carol") + welcome("carol"), true);
}

// A wrong password is answered only after a wait, with the input held; the
// failures of one address, over calls, block it: the call that reaches the
// limit and every later one from there are refused with the reason, and the
// console and audit say so.  Sign-up's "taken" answers count the same, and
// the sysop's names are never free.
TEST_F(Sessions, GuessingIsSlowedThenTheAddressBlocked) {
    start(1);
    core::mutsettings().guess_limit = 3;
    core::mutsettings().reserved_ids = "Admin";
    Caller a;
    dial(a);
    line(a, "bob", kx::say(kx::KXPWP));
    put(a, "wrong99\r\nNEW\r\n");
    ASSERT_TRUE(until([] { return kx::sessions[0].stage == Stage::waiting; }));
    receive(a);
    EXPECT_EQ(a.seen.find(kx::say(kx::KXBADLON)), std::string::npos);
    expect(a, kx::say(kx::KXBADLON) + kx::say(kx::KXUIDP) + "NEW\r\n" + kx::say(kx::KXNEWIDP));
    line(a, "Sysop", "");
    EXPECT_EQ(kx::sessions[0].stage, Stage::waiting);
    expect(a, kx::say(kx::KXTAKEN, "Sysop") + kx::say(kx::KXNEWIDP));
    // A failed log-on and a probe so far: the third failure, a probe for a
    // name of the configured list, blocks at once.
    line(a, "admin", kx::say(kx::KXBLOCKED, "15 minutes"));
    hangup(a, 0);
    EXPECT_EQ(kx::refusal_count(kx::Refusal::blocked), 1u);
    Caller b;
    b.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(b.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    fcntl(b.fd, F_SETFL, O_NONBLOCK);
    fds.push_back(b.fd);
    // A later call is refused at accept: closed before the module or the
    // session sees it.
    ASSERT_TRUE(until([&] {
        receive(b);
        return b.eof;
    }));
    EXPECT_EQ(b.seen, "");
    EXPECT_EQ(kx::refusal_count(kx::Refusal::blocked), 1u);
    EXPECT_EQ(kx::refusal_count(kx::Refusal::banned), 1u);
    std::vector<std::string> blocks = audited("ADDRESS BLOCKED: ");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], "ADDRESS BLOCKED: 127.0.0.1: 3 failed log-ons within 600 s; calls "
                         "refused for 900 s");
    std::vector<std::string> ends = audited("CALL ENDED: ");
    ASSERT_EQ(ends.size(), 1u);
    for (const std::string &e : ends)
        EXPECT_TRUE(e.ends_with(" s: refused, address blocked")) << e;
    kx::Account acct;
    EXPECT_EQ(kx::accounts.find("Sysop", acct), kx::DbResult::notfound);
}

// The W list: who, where and how long for everyone; channels and addresses
// only for the holders of who_addr_key.
TEST_F(Sessions, WhoShowsAddressesOnlyToTheKeyHolder) {
    start(2);
    ASSERT_EQ(kx::accounts.create("sam", "secret56", "NORMAL SYSOP", 1000, 0), kx::DbResult::ok);
    Caller a, b;
    dial(a);
    dial(b);
    line(a, "bob", kx::say(kx::KXPWP));
    line(a, "secret12", welcome("bob"), true);
    line(b, "sam", kx::say(kx::KXPWP));
    line(b, "secret56", welcome("sam"), true);
    line(a, "T", kx::say(kx::KXTELIN) + kx::say(kx::KXALONE) + kx::say(kx::KXTELP));
    line(a, "X", kx::say(kx::KXMENU) + kx::say(kx::KXMENUP));
    line(a, "T", kx::say(kx::KXTELIN) + kx::say(kx::KXALONE) + kx::say(kx::KXTELP));
    line(b, "W",
         kx::say(kx::KXWHOHDS) + kx::say(kx::KXWHOLNS, "bob", "Teleconference", 0, 0, "127.0.0.1") +
             kx::say(kx::KXWHOLNS, "sam", "Main menu", 0, 1, "127.0.0.1") + kx::say(kx::KXMENUP));
    line(a, "X", kx::say(kx::KXMENU) + kx::say(kx::KXMENUP));
    line(a, "W",
         kx::say(kx::KXWHOHD) + kx::say(kx::KXWHOLN, "bob", "Main menu", 0) +
             kx::say(kx::KXWHOLN, "sam", "Main menu", 0) + kx::say(kx::KXMENUP));
    // The teleconference's /who likewise: the channels only to the key holder.
    line(a, "T", kx::say(kx::KXTELIN) + kx::say(kx::KXALONE) + kx::say(kx::KXTELP));
    line(b, "T",
         kx::say(kx::KXTELIN) + kx::say(kx::KXTWHOHD) + kx::say(kx::KXTWHOLS, "bob", 0) +
             kx::say(kx::KXTELP));
    a.seen.clear();
    line(a, "/who",
         kx::say(kx::KXTWHOHD) + kx::say(kx::KXTWHOLN, "bob") + kx::say(kx::KXTWHOLN, "sam") +
             kx::say(kx::KXTELP));
    EXPECT_EQ(a.seen.find("channel"), std::string::npos) << a.seen;
}

// The W list asked for again shows every change since: a user who moved,
// one who left, one who came on a channel freed meanwhile.
TEST_F(Sessions, WhoListAskedAgainFollowsEveryChange) {
    start(2);
    Caller a, b;
    dial(a);
    dial(b);
    line(a, "bob", kx::say(kx::KXPWP));
    line(a, "secret12", welcome("bob"), true);
    line(b, "dora", kx::say(kx::KXPWP));
    line(b, "secret34", welcome("dora"), true);
    auto w = [](std::vector<std::pair<const char *, const char *>> rows) {
        std::string out = kx::say(kx::KXWHOHD);
        for (const auto &[who, where] : rows)
            out += kx::say(kx::KXWHOLN, who, where, 0);
        return out + kx::say(kx::KXMENUP);
    };
    line(b, "W", w({{"bob", "Main menu"}, {"dora", "Main menu"}}));
    line(b, "W", w({{"bob", "Main menu"}, {"dora", "Main menu"}}));
    line(a, "T", kx::say(kx::KXTELIN) + kx::say(kx::KXALONE) + kx::say(kx::KXTELP));
    line(b, "W", w({{"bob", "Teleconference"}, {"dora", "Main menu"}}));
    line(a, "X", kx::say(kx::KXMENU) + kx::say(kx::KXMENUP));
    line(b, "W", w({{"bob", "Main menu"}, {"dora", "Main menu"}}));
    hangup(a, 0);
    line(b, "W", w({{"dora", "Main menu"}}));
    ASSERT_EQ(kx::accounts.create("amy", "secret78", "NORMAL", 1000, 0), kx::DbResult::ok);
    dial(a);
    line(a, "amy", kx::say(kx::KXPWP));
    line(a, "secret78", welcome("amy"), true);
    line(b, "W", w({{"amy", "Main menu"}, {"dora", "Main menu"}}));
}

// Teleconference commands: /help, /me, a private line, an unknown command
// that is only hinted at, and a line cut at the limit, whose writer is told.
TEST_F(Sessions, TeleconferenceCommands) {
    start(3);
    core::mutsettings().line_limit = 20;
    Caller a, b, c;
    twointele(a, b);
    dial(c);
    a.seen.clear();
    line(a, "/help", kx::say(kx::KXTHELP) + kx::say(kx::KXTELP));
    line(a, "/shout hi", kx::say(kx::KXTBADCMD, "/shout") + kx::say(kx::KXTELP));
    line(a, "/me", kx::say(kx::KXMEUSE) + kx::say(kx::KXTELP));
    line(a, "/me waves", kx::say(kx::KXTELP));
    expect(b, kx::say(kx::KXACTS, "bob", "waves") + kx::say(kx::KXTELP));
    line(a, "/msg DORA psst", kx::say(kx::KXPRIVOK, "dora") + kx::say(kx::KXTELP));
    expect(b, kx::say(kx::KXPRIV, "bob", "psst") + kx::say(kx::KXTELP));
    line(a, "/msg carol hi", kx::say(kx::KXNOUSER, "carol") + kx::say(kx::KXTELP));
    line(a, "/msg dora", kx::say(kx::KXMSGUSE) + kx::say(kx::KXTELP));
    put(a, std::string(25, 'z') + "\r\n");
    expect(a, std::string(20, 'z') + "\r\n" + kx::say(kx::KXCUT, 20) + kx::say(kx::KXTELP));
    expect(b, kx::say(kx::KXSAYS, "bob", std::string(20, 'z').c_str()) + kx::say(kx::KXTELP));
    // Nothing of the commands reached the other user but the action, the
    // private line and the cut line.
    EXPECT_EQ(b.seen.find("/shout"), std::string::npos);
    EXPECT_EQ(b.seen.find("psst"), b.seen.rfind("psst"));
    // The one outside the teleconference heard nothing of it.
    line(c, "bob", kx::say(kx::KXPWP));
    receive(c);
    EXPECT_EQ(c.seen.find("waves"), std::string::npos);
}

// A line said in the teleconference reaches each listener with its own prompt
// line cleared and drawn again: one in the middle of a line gets the
// half-typed line back.
TEST_F(Sessions, SaidLineRedrawsEachListenersPromptLine) {
    start(3);
    Caller a, b, c;
    threeintele(a, b, c);
    put(c, "hel");
    expect(c, kx::say(kx::KXTELP) + "hel");
    receive(a);
    receive(b);
    a.seen.clear();
    b.seen.clear();
    c.seen.clear();
    line(a, "hi all", kx::say(kx::KXTELP));
    std::string p = kx::say(kx::KXTELP), said = kx::say(kx::KXSAYS, "bob", "hi all");
    // Back over the prompt line, blanks, and back again.
    auto erase = [](size_t n) {
        return std::string(n, '\b') + std::string(n, ' ') + std::string(n, '\b');
    };
    std::string blank = erase(p.size()) + said + p;
    std::string typing = erase(p.size() + 3) + said + p + "hel";
    EXPECT_TRUE(until([&] {
        receive(b);
        receive(c);
        return b.seen.size() >= blank.size() && c.seen.size() >= typing.size();
    }));
    EXPECT_EQ(b.seen, blank);
    EXPECT_EQ(c.seen, typing);
    // The half-typed line goes on from where it was.
    line(c, "lo", kx::say(kx::KXTELP));
    expect(a, erase(p.size()) + kx::say(kx::KXSAYS, "sam", "hello") + p);
}

// A line for more callers than a piece reaches the rest on later turns of
// the loop: every caller gets the lines for it in the order they were given
// (a private line after two said ones), a later call on a channel gets none
// of what was meant for the one before, and a stop gives what waits before
// its goodbye.
TEST_F(Sessions, LinesForManyLeaveInPiecesInTheirOrder) {
    start(3);
    struct Piece {
        size_t was = kx::relaypiece;
        ~Piece() { kx::relaypiece = was; }
    } keep;
    Caller a, b, c;
    threeintele(a, b, c);
    receive(a);
    receive(b);
    a.seen.clear();
    b.seen.clear();
    c.seen.clear();
    const int chb = 1, chc = 2;
    ASSERT_EQ(kx::sessions[chb].account.userid, "dora");
    ASSERT_EQ(kx::sessions[chc].account.userid, "sam");

    kx::relaypiece = 1;
    put(a, "one\r\ntwo\r\n/msg sam psst\r\n");
    std::string p = kx::say(kx::KXTELP);
    std::string erase = std::string(p.size(), '\b') + std::string(p.size(), ' ') +
                        std::string(p.size(), '\b');
    std::string one = erase + kx::say(kx::KXSAYS, "bob", "one") + p;
    std::string two = erase + kx::say(kx::KXSAYS, "bob", "two") + p;
    std::string psst = erase + kx::say(kx::KXPRIV, "bob", "psst") + p;
    EXPECT_TRUE(until([&] {
        receive(b);
        receive(c);
        return b.seen.size() >= (one + two).size() && c.seen.size() >= (one + two + psst).size();
    }));
    EXPECT_EQ(b.seen, one + two);
    EXPECT_EQ(c.seen, one + two + psst);

    // A caller who floods the room: what waits stays bounded (his own turn
    // gives what is over the bound), and every line arrives in its order.
    b.seen.clear();
    c.seen.clear();
    std::string flood, said;
    for (int i = 0; i < 400; i++) {
        std::string l = "l";
        l += std::to_string(i);
        flood += l + "\r\n";
        said += erase + kx::say(kx::KXSAYS, "bob", l.c_str()) + p;
    }
    put(a, flood);
    size_t peak = 0;
    EXPECT_TRUE(until([&] {
        peak = std::max(peak, kx::relaywaiting());
        receive(b);
        receive(c);
        return b.seen.size() >= said.size() && c.seen.size() >= said.size();
    }));
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, kx::relaybacklog * kx::relaypiece);
    EXPECT_TRUE(b.seen == said);
    EXPECT_TRUE(c.seen == said);

    // A caller whose turn comes gets every line waiting for it: sam's two
    // lines go in one piece of one caller, then dora's second.
    b.seen.clear();
    c.seen.clear();
    kx::relay("x", {chb, chc});
    kx::relay("y", {chc, chb});
    EXPECT_EQ(kx::relaywaiting(), 3u);
    event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    EXPECT_EQ(kx::relaywaiting(), 1u);
    expect(c, erase + "x" + p + erase + "y" + p);
    expect(b, erase + "x" + p + erase + "y" + p);
    EXPECT_EQ(kx::relaywaiting(), 0u);

    // The piece for the channel comes after its call changed: nothing for it.
    b.seen.clear();
    c.seen.clear();
    // A line for b alone queues behind the piece for c: once b has it, that
    // piece is past, and anything it gave c would come before c's next line.
    kx::relay("x", {chb, chc});
    kx::sessions[chc].call++;
    kx::relay("w", {chb});
    expect(b, erase + "x" + p + erase + "w" + p);
    kx::sessions[chc].call--;
    kx::relay("y", {chb, chc});
    expect(c, erase + "y" + p);
    EXPECT_EQ(c.seen, erase + "y" + p);
    expect(b, erase + "y" + p);

    // A call that ends gets the lines still waiting for it before its
    // goodbye.
    b.seen.clear();
    c.seen.clear();
    kx::relay("v", {chc, chb});
    ASSERT_TRUE(kx::end_call(chb, kx::EndReason::kicked, kx::say(kx::KXKICK)));
    std::string kicked = erase + "v" + p + erase + kx::say(kx::KXKICK);
    EXPECT_TRUE(until([&] {
        receive(b);
        return b.seen.size() >= kicked.size();
    }));
    EXPECT_EQ(b.seen.find(kicked), 0u) << b.seen;
    expect(c, erase + "v" + p + erase + kx::say(kx::KXLEFT, "dora") + p);

    // Lines still waiting at a stop come before the goodbye, and so do the
    // lines of those the stop logs off before: the loop runs no more turns
    // to give them in pieces.
    c.seen.clear();
    kx::relay("z", {chb, chc});
    kx::server_stop();
    EXPECT_TRUE(until([&] {
        receive(c);
        return c.seen.find(kx::say(kx::KXSHUT)) != std::string::npos;
    }));
    EXPECT_EQ(c.seen.find(erase + "z" + p + erase + kx::say(kx::KXLEFT, "bob") + p + erase +
                          kx::say(kx::KXSHUT)),
              0u)
        << c.seen;
}

// One minute before an idle or a credit time-out the user is warned, once.
TEST_F(Sessions, WarnedAMinuteBeforeTimeOuts) {
    start(1);
    core::mutsettings().idle_timeout = 300;
    core::mutsettings().credits_per_minute = 600; // 1000 credits: out at the second minute
    Caller a;
    dial(a);
    line(a, "bob", kx::say(kx::KXPWP));
    line(a, "secret12", welcome("bob"), true);
    kx::server_tick();
    receive(a);
    EXPECT_EQ(a.seen.find(kx::say(kx::KXCREDWARN)), std::string::npos);
    kx::sessions[0].charged -= std::chrono::seconds(61); // a minute charged: 400 left
    kx::server_tick();
    // The balance counts once the accounts thread has stored the charge.
    ASSERT_TRUE(until([] { return kx::sessions[0].account.credits == 400; }));
    kx::server_tick();
    // The notice clears the prompt line and shows the prompt again after it.
    const std::string again = kx::sessions[0].prompt;
    expect(a, kx::say(kx::KXCREDWARN) + again);
    kx::sessions[0].lastin -= std::chrono::seconds(241);
    kx::server_tick();
    expect(a, kx::say(kx::KXIDLWARN) + again);
    kx::server_tick();
    receive(a);
    EXPECT_EQ(a.seen.find(kx::say(kx::KXIDLWARN)), a.seen.rfind(kx::say(kx::KXIDLWARN)));
    EXPECT_EQ(a.seen.find(kx::say(kx::KXCREDWARN)), a.seen.rfind(kx::say(kx::KXCREDWARN)));
}

} // namespace

// A balance at the int64 limit: the minute charges and the time left are
// reckoned without overflowing (the sanitizer builds stop on one).
TEST_F(Sessions, BalanceAtTheLimitIsChargedAndReckoned) {
    start(1);
    core::mutsettings().credits_per_minute = 600;
    const int64_t top = std::numeric_limits<int64_t>::max();
    int64_t now = 0;
    ASSERT_EQ(kx::accounts.add_credits("bob", top, now), kx::DbResult::ok);
    ASSERT_EQ(now, top);
    Caller a;
    dial(a);
    line(a, "bob", kx::say(kx::KXPWP));
    line(a, "secret12",
         kx::say(kx::KXWELCOME, "bob", kx::credits_text(top).c_str()) + kx::say(kx::KXMENU) +
             kx::say(kx::KXMENUP),
         true);
    for (int minute = 1; minute <= 2; minute++) {
        kx::sessions[0].charged -= std::chrono::seconds(61);
        kx::server_tick();
        ASSERT_TRUE(until([&] { return kx::sessions[0].account.credits == top - 600 * minute; }));
        kx::server_tick();
    }
    receive(a);
    EXPECT_EQ(a.seen.find(kx::say(kx::KXCREDWARN)), std::string::npos);
    EXPECT_TRUE(kx::sessions[0].online);
}

// Two calls log on as the same user at the same instant, many times over:
// exactly one reaches the menu, the other hears that the user is on line,
// and W lists the user once.
TEST_F(Sessions, SimultaneousLogOnsOfOneUserLetExactlyOneIn) {
    start(2);
    const std::string twice = kx::say(kx::KXTWICE, "bob") + kx::say(kx::KXUIDP);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Caller c[2];
        for (Caller &x : c) {
            dial(x);
            line(x, "bob", kx::say(kx::KXPWP));
        }
        kx::hashes.hold(true);
        for (int i = 0; i < 2; i++)
            checking(c[i], i, "secret12\r\n");
        kx::hashes.hold(false);
        auto done = [&](Caller &x) {
            receive(x);
            return x.seen.ends_with(welcome("bob")) || x.seen.ends_with(twice);
        };
        ASSERT_TRUE(until([&] { return done(c[0]) && done(c[1]); }));
        int in = c[0].seen.ends_with(welcome("bob")) ? 0 : 1;
        ASSERT_TRUE(c[1 - in].seen.ends_with(twice)) << c[1 - in].seen;
        EXPECT_TRUE(kx::sessions[in].online);
        EXPECT_FALSE(kx::sessions[1 - in].online);
        line(c[in], "W",
             kx::say(kx::KXWHOHD) + kx::say(kx::KXWHOLN, "bob", "Main menu", 0) +
                 kx::say(kx::KXMENUP));
        line(c[in], "X", kx::say(kx::KXBYE, "bob", "1000 credits"));
        for (int i = 0; i < 2; i++)
            hangup(c[i], i);
    }
}
