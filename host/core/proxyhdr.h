// The PROXY protocol header, versions 1 (a text line) and 2 (binary), that a
// TCP load balancer sends ahead of a relayed call's own bytes to tell the
// caller's real address.
#ifndef HOST_PROXYHDR_H
#define HOST_PROXYHDR_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace proxyhdr {

enum class Status { need, done, bad };

// Whose address the header gives.
enum class Source {
    local,    // none: the balancer's own call (v2 LOCAL, v1 UNKNOWN, v2 unspecified family)
    inet4,    // an IPv4 caller (an IPv4-mapped IPv6 address counts as one)
    inet6,    // an IPv6 caller
    unixsock, // a caller on a Unix socket of the balancer
};

struct Header {
    int version = 0;
    Source source = Source::local;
    uint32_t addr4 = 0;  // inet4: the caller's address in network byte order
    uint8_t addr6[16]{}; // inet6: the caller's address
    uint16_t port = 0;   // inet4, inet6: the caller's port
    size_t length = 0;   // done: bytes of the header; the call's own bytes follow
};

const size_t V1MAX = 107;  // the longest version 1 line, CR LF included
const size_t V2MAX = 2048; // the longest version 2 header taken, its extensions included

// Reads the first n bytes of a call.  need: every one of them belongs to a
// header that has not all come yet, so the caller may take them all and wait
// for more; done: h describes the header, whose h.length bytes (at most n)
// are to be taken and no more; bad: no well-formed header begins these
// bytes, and why says what is wrong with them.
Status parse(const unsigned char *p, size_t n, Header &h, std::string &why);

// True when the bytes begin with what only a header begins with: the whole
// version 1 prefix "PROXY " or the whole version 2 signature.
bool looks(const unsigned char *p, size_t n);

} // namespace proxyhdr

#endif
