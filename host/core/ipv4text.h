// Dotted-quad text of an IPv4 address.  inet_ntop formats through sprintf,
// and every call's accept, log lines and end make several of these.
#pragma once

#include <cstdint>
#include <string>

namespace core {

// ip in host byte order; writes at most 15 bytes, no NUL, and returns the end.
inline char *ipv4text(uint32_t ip, char *out) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned v = (ip >> shift) & 0xFFu;
        if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
        *out++ = static_cast<char>('0' + v % 10);
        if (shift) *out++ = '.';
    }
    return out;
}

inline std::string ipv4text(uint32_t ip) {
    char buf[16];
    return std::string(buf, ipv4text(ip, buf));
}

} // namespace core
