// The host server half for the core's tests: host variables, and server entries
// that record each call.
#include "tests/host/stubs.h"

#include "host/core/core.h"

extern "C" {
// Gives the core the host variables and server entries it links against, with the server's side
// reduced to a record. When the core calls connect, input, gone or refused, note stores the
// channel with the core's current depths, and a test reads the list through calls or of. greeting
// and takes script what is written and read back.
int nterms;
int usrnum;
usrrec *usrptr;
accrec *usaptr;
int decusn;
usrrec *decusp;
int deccst;
modrec **module;
hookrou hdlrst, hdlrlg, loncdi, decusr, vallon;
int hasmkey(int) {
    return 1;
}
void tfcchg(int32_t, int32_t) {}
}

namespace stub {

std::vector<Call> calls;
size_t takes;
std::string taken;
std::string greeting;

// Clears only the stub's own record and script; the host variables and the core's state stay as
// they are.
void reset() {
    calls.clear();
    takes = 0;
    taken.clear();
    greeting.clear();
}

std::vector<Call> of(const std::string &what) {
    std::vector<Call> out;
    for (const Call &c : calls)
        if (c.what == what) out.push_back(c);
    return out;
}

static void note(const char *what, int chan) {
    calls.push_back(Call{what, chan, core::inmod, core::iskdepth});
}

} // namespace stub

namespace kx {

void current(int chan) {
    usrnum = chan;
}
bool server_start() {
    return true;
}
void server_connect(int chan) {
    // Noted before output runs, so the recorded depths are those at entry.
    stub::note("connect", chan);
    if (!stub::greeting.empty()) output(chan, stub::greeting);
}
void server_input(int chan) {
    stub::note("input", chan);
    if (stub::takes == 0) return;
    std::string buf(stub::takes, '\0');
    size_t n = input(chan, buf.data(), buf.size());
    // Only the n bytes actually delivered are kept, as the buffer may be larger.
    stub::taken.append(buf.data(), n);
}
void server_gone(int chan) {
    stub::note("gone", chan);
}
void server_tick() {}
void server_stop() {}
void service_refused(int) {
    stub::note("refused", usrnum);
}
int server_gate(uint32_t) {
    return 0;
}
void audit_settlement(const char *line) {
    core::auditline(line);
}

} // namespace kx
