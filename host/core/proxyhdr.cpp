// Parser of the PROXY protocol header: a balancer's account of the caller it
// relays, taken from the first bytes of the call before they reach anything else.
#include "host/core/proxyhdr.h"

#include <cstring>

#include <arpa/inet.h>

namespace proxyhdr {

namespace {

// Splits the start of a call into a header and what follows it, holding no state between calls:
// parse picks the version from the first byte, since 'P' and 0x0D differ, then hands over to v1 or
// v2 once the whole signature is there. Each parse starts again from byte 0, so a caller who got
// need must pass the earlier bytes again together with the new ones.
const unsigned char V1SIG[] = {'P', 'R', 'O', 'X', 'Y', ' '};
const unsigned char V2SIG[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                               0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
const size_t V2FIXED = 16; // signature, version and command, family, length

// Compares only as many bytes as both sides have, so "PRO" passes as the start of V1SIG and parse
// can ask for more instead of refusing.
bool prefix(const unsigned char *p, size_t n, const unsigned char *sig, size_t len) {
    return memcmp(p, sig, n < len ? n : len) == 0;
}

Status bad(std::string &why, const char *what) {
    why = what;
    return Status::bad;
}

// A port in decimal: one to five digits, at most 65535.
bool port(const std::string &t, uint16_t &out) {
    // Five digits keep v at 99999 or less, so the sum cannot overflow before the range check.
    // Leading zeros pass: "00080" gives 80.
    if (t.empty() || t.size() > 5) return false;
    unsigned v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 65535) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

void fromv6(Header &h, const unsigned char *a) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(a, mapped, sizeof mapped) == 0) {
        h.source = Source::inet4;
        memcpy(&h.addr4, a + 12, 4);
    } else {
        h.source = Source::inet6;
        memcpy(h.addr6, a, 16);
    }
}

// "PROXY TCP4 src dst sport dport\r\n", "PROXY TCP6 ...", "PROXY UNKNOWN ...\r\n".
Status v1(const unsigned char *p, size_t n, Header &h, std::string &why) {
    size_t lf = 0;
    // The LF may be at index 106 at the latest. Without one, fewer than 107 bytes mean wait, and
    // 107 or more mean refuse.
    size_t look = n < V1MAX ? n : V1MAX;
    while (lf < look && p[lf] != '\n')
        lf++;
    if (lf == look) {
        if (n >= V1MAX) return bad(why, "version 1 line longer than 107 bytes");
        return Status::need;
    }
    if (lf < 1 || p[lf - 1] != '\r') return bad(why, "version 1 line not ended by CR LF");
    // The length cannot wrap below zero: parse has matched the six signature bytes, so the CR is
    // at index 6 or later.
    std::string line(reinterpret_cast<const char *>(p) + sizeof V1SIG, lf - 1 - sizeof V1SIG);
    std::string tok[6];
    size_t ntok = 0, at = 0;
    // A good line fills five slots; the sixth exists so that a surplus field makes ntok 6 and is
    // refused. Two spaces in a row give an empty token.
    while (ntok < 6) {
        size_t sp = line.find(' ', at);
        tok[ntok++] = line.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    h.version = 1;
    h.length = lf + 1;
    if (tok[0] == "UNKNOWN") {
        h.source = Source::local; // what follows UNKNOWN is to be ignored
        return Status::done;
    }
    bool four = tok[0] == "TCP4";
    if (!four && tok[0] != "TCP6")
        return bad(why, "version 1 protocol neither TCP4, TCP6 nor UNKNOWN");
    if (ntok != 5) return bad(why, "version 1 line without exactly two addresses and two ports");
    for (size_t i = 1; i < 5; i++)
        if (tok[i].empty() || tok[i].find_first_of("\r\t") != std::string::npos)
            return bad(why, "version 1 field empty or not plain");
    // The destination port and address are checked for form, then dropped.
    uint16_t dport;
    if (!port(tok[3], h.port) || !port(tok[4], dport))
        return bad(why, "version 1 port not a number up to 65535");
    if (four) {
        in_addr a, d;
        if (inet_pton(AF_INET, tok[1].c_str(), &a) != 1 ||
            inet_pton(AF_INET, tok[2].c_str(), &d) != 1)
            return bad(why, "version 1 TCP4 address not IPv4");
        h.source = Source::inet4;
        h.addr4 = a.s_addr;
    } else {
        in6_addr a, d;
        if (inet_pton(AF_INET6, tok[1].c_str(), &a) != 1 ||
            inet_pton(AF_INET6, tok[2].c_str(), &d) != 1)
            return bad(why, "version 1 TCP6 address not IPv6");
        fromv6(h, a.s6_addr);
    }
    return Status::done;
}

Status v2(const unsigned char *p, size_t n, Header &h, std::string &why) {
    if (n < V2FIXED) return Status::need;
    if (p[12] >> 4 != 2) return bad(why, "version 2 signature with another version");
    int cmd = p[12] & 0x0F, fam = p[13] >> 4, proto = p[13] & 0x0F;
    // Big-endian count of the bytes after the fixed 16: 0x00 0x0C is 12, for a header of 28.
    size_t len = size_t(p[14]) << 8 | p[15];
    if (cmd > 1) return bad(why, "version 2 command neither LOCAL nor PROXY");
    // Tested before waiting, so an oversized header is refused from its first 16 bytes.
    if (len > V2MAX - V2FIXED) return bad(why, "version 2 header longer than 2048 bytes");
    if (n - V2FIXED < len) return Status::need;
    h.version = 2;
    h.length = V2FIXED + len;
    const unsigned char *a = p + V2FIXED;
    if (cmd == 0 || fam == 0) { // LOCAL, or no address: the balancer's own call
        h.source = Source::local;
        return Status::done;
    }
    if (fam > 3) return bad(why, "version 2 address family unknown");
    if (proto != 1) return bad(why, "version 2 transport not a stream");
    // Indexed by family, 1 to 3 here: two addresses and two ports take 4+4+2+2 = 12 or 16+16+2+2 =
    // 36, and two Unix paths 2*108 = 216. Bytes beyond these are extensions, skipped through
    // h.length.
    static const size_t need[] = {0, 12, 36, 216};
    if (len < need[fam]) return bad(why, "version 2 addresses shorter than their family's");
    if (fam == 1) {
        h.source = Source::inet4;
        memcpy(&h.addr4, a, 4);
        // The source port follows both addresses, high byte first: 0x13 0x88 is 5000.
        h.port = static_cast<uint16_t>(a[8] << 8 | a[9]);
    } else if (fam == 2) {
        fromv6(h, a);
        h.port = static_cast<uint16_t>(a[32] << 8 | a[33]);
    } else {
        h.source = Source::unixsock;
    }
    return Status::done;
}

} // namespace

Status parse(const unsigned char *p, size_t n, Header &h, std::string &why) {
    // Clears what an earlier call left. h counts only on done, as v1 and v2 may fill part of it
    // before returning bad.
    h = Header{};
    why.clear();
    if (n == 0) return Status::need;
    if (p[0] == V1SIG[0]) {
        if (!prefix(p, n, V1SIG, sizeof V1SIG)) return bad(why, "not a PROXY header");
        return n < sizeof V1SIG ? Status::need : v1(p, n, h, why);
    }
    if (!prefix(p, n, V2SIG, sizeof V2SIG)) return bad(why, "not a PROXY header");
    return n < sizeof V2SIG ? Status::need : v2(p, n, h, why);
}

// Unlike parse, a partial signature gives false here.
bool looks(const unsigned char *p, size_t n) {
    return (n >= sizeof V1SIG && memcmp(p, V1SIG, sizeof V1SIG) == 0) ||
           (n >= sizeof V2SIG && memcmp(p, V2SIG, sizeof V2SIG) == 0);
}

} // namespace proxyhdr
