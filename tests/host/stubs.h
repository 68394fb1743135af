// The host server half as the core's tests see it: the host variables and a
// record of every call the core makes into the server.
#ifndef TESTS_HOST_STUBS_H
#define TESTS_HOST_STUBS_H

#include <string>
#include <vector>

namespace stub {

struct Call {
    std::string what; // "connect", "input", "gone"
    int chan;
    int inmod; // the core's depth of module calls at the time
    int isk;   // open iskopen brackets at the time
};
extern std::vector<Call> calls;
// Bytes server_input takes from the channel on each call; 0 takes nothing.
extern size_t takes;
extern std::string taken;
// What server_connect writes to the channel (the greeting).
extern std::string greeting;
void reset();
std::vector<Call> of(const std::string &what);

} // namespace stub

#endif
