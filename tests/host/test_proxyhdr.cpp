// The PROXY header parser: a table of first bytes of a call and what each
// says, and every prefix of good headers read as "more to come".
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "host/core/proxyhdr.h"

namespace {

using proxyhdr::Source;
using proxyhdr::Status;

// Drives proxyhdr::parse over one table of inputs, first whole and then cut short at each length
// of a good header, and checks looks on its own. The builders make binary headers from numbers and
// addresses, so a row states only what differs; a good row also gives the header's length, which
// bounds the prefixes tried later. The signature is built with an explicit length of 12 because
// its fifth byte is NUL, where a plain C string would end.
const std::string SIG("\r\n\r\n\0\r\nQUIT\n", 12);

// High byte first, whatever the machine's own order: 2323 is 0x0913 and gives the bytes 09 13.
// Values above 65535 would lose their upper bits.
std::string be16(unsigned v) {
    return std::string{char(v >> 8), char(v & 0xFF)};
}

// A version 2 header: version and command byte, family and transport byte, body.
std::string v2(unsigned char vc, unsigned char ft, const std::string &body) {
    // The length field counts the body alone, not the 16 bytes before it (12 of signature, 2 of
    // codes, 2 of length). With the 12 bytes of A4 the whole header is 28 bytes.
    return SIG + char(vc) + char(ft) + be16(unsigned(body.size())) + body;
}

// The lengths are given because the addresses contain zero bytes. Both addresses come first, then
// both ports.
const std::string A4 = std::string("\xC0\x00\x02\x07", 4) + std::string("\x0A\x00\x00\x01", 4) +
                       be16(40000) + be16(2323); // 192.0.2.7:40000 to 10.0.0.1:2323

// src16 must be exactly 16 bytes, or everything after it shifts. With the destination ::1 and the
// two ports the body is 36 bytes and the header 52.
std::string v6body(const std::string &src16) {
    return src16 + std::string(15, '\0') + "\x01" + be16(51000) + be16(2323);
}

struct Case {
    const char *name;
    std::string in;
    Status st;
    Source src = Source::local;
    const char *addr = nullptr; // inet4: dotted; inet6: text
    unsigned port = 0;
    size_t length = 0; // done: header bytes
};

// The size rows sit on both sides of a limit. Text form: 14 characters, 91 of filling and CR LF
// make 107 and pass; one more is bad, and so are 107 bytes without a line end. Binary form: 16 +
// 2032 is 2048 and passes, while a length field of 2033 is refused from the first 16 bytes, before
// any body has come. IPv4-mapped IPv6 addresses are expected as inet4 in both forms.
std::vector<Case> cases() {
    std::string tlv = std::string("\x04\x00\x03", 3) + "abc"; // a NOOP extension
    return {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 10.0.0.1 40000 2323\r\n", Status::done, Source::inet4,
         "192.0.2.7", 40000, 42},
        {"v1 TCP4, Telnet bytes after it",
         "PROXY TCP4 192.0.2.7 10.0.0.1 40000 2323\r\n\xFF\xFD\x03", Status::done, Source::inet4,
         "192.0.2.7", 40000, 42},
        {"v1 TCP6", "PROXY TCP6 2001:db8::5 2001:db8::1 51000 2323\r\n", Status::done,
         Source::inet6, "2001:db8::5", 51000, 47},
        {"v1 TCP6 IPv4-mapped", "PROXY TCP6 ::ffff:192.0.2.9 ::ffff:10.0.0.1 1 2\r\n", Status::done,
         Source::inet4, "192.0.2.9", 1, 49},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Status::done, Source::local, nullptr, 0, 15},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ff:: ff:: 1 2\r\nx", Status::done,
         Source::local, nullptr, 0, 29},
        {"v1 ports at the bounds", "PROXY TCP4 1.2.3.4 5.6.7.8 0 65535\r\n", Status::done,
         Source::inet4, "1.2.3.4", 0, 36},
        {"v1 short ports", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n", Status::done, Source::inet4,
         "1.2.3.4", 1, 32},
        {"v1 port above 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", Status::bad},
        {"v1 port not a number", "PROXY TCP4 1.2.3.4 5.6.7.8 8o 2\r\n", Status::bad},
        {"v1 address not IPv4", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", Status::bad},
        {"v1 IPv6 address under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", Status::bad},
        {"v1 IPv4 address under TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", Status::bad},
        {"v1 protocol unknown", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", Status::bad},
        {"v1 lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", Status::bad},
        {"v1 field missing", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", Status::bad},
        {"v1 field extra", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", Status::bad},
        {"v1 two blanks", "PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", Status::bad},
        {"v1 trailing blank", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", Status::bad},
        {"v1 LF without CR", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", Status::bad},
        {"v1 CR inside", "PROXY TCP4 1.2.3.4\r 5.6.7.8 1 2\r\n", Status::bad},
        {"v1 no line end within 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x'), Status::bad},
        {"v1 line end at byte 107", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", Status::done,
         Source::local, nullptr, 0, 107},
        {"v1 line end past byte 107", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n",
         Status::bad},
        {"Telnet bytes", "\xFF\xFB\x03", Status::bad},
        {"typed text", "hello\r\n", Status::bad},
        {"v2 PROXY TCP over IPv4", v2(0x21, 0x11, A4), Status::done, Source::inet4, "192.0.2.7",
         40000, 28},
        {"v2 with an extension and bytes after", v2(0x21, 0x11, A4 + tlv) + "\xFF\xFD\x01",
         Status::done, Source::inet4, "192.0.2.7", 40000, 34},
        {"v2 PROXY TCP over IPv6",
         v2(0x21, 0x21,
            v6body(std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x05")),
         Status::done, Source::inet6, "2001:db8::5", 51000, 52},
        {"v2 IPv4-mapped IPv6",
         v2(0x21, 0x21, v6body(std::string(10, '\0') + std::string("\xFF\xFF\xC0\x00\x02\x09", 6))),
         Status::done, Source::inet4, "192.0.2.9", 51000, 52},
        {"v2 LOCAL, addresses ignored", v2(0x20, 0x11, A4), Status::done, Source::local, nullptr, 0,
         28},
        {"v2 LOCAL, no addresses", v2(0x20, 0x00, ""), Status::done, Source::local, nullptr, 0, 16},
        {"v2 PROXY, unspecified family", v2(0x21, 0x00, ""), Status::done, Source::local, nullptr,
         0, 16},
        {"v2 PROXY over a Unix socket", v2(0x21, 0x31, std::string(216, 'u')), Status::done,
         Source::unixsock, nullptr, 0, 232},
        {"v2 version 1 in the binary form", v2(0x11, 0x11, A4), Status::bad},
        {"v2 version 3", v2(0x31, 0x11, A4), Status::bad},
        {"v2 command 2", v2(0x22, 0x11, A4), Status::bad},
        {"v2 datagram", v2(0x21, 0x12, A4), Status::bad},
        {"v2 unspecified transport", v2(0x21, 0x10, A4), Status::bad},
        {"v2 family 4", v2(0x21, 0x41, A4), Status::bad},
        {"v2 IPv4 addresses short", v2(0x21, 0x11, A4.substr(0, 11)), Status::bad},
        {"v2 IPv6 addresses short", v2(0x21, 0x21, A4), Status::bad},
        {"v2 longest taken", v2(0x20, 0x00, std::string(2048 - 16, 'x')), Status::done,
         Source::local, nullptr, 0, 2048},
        {"v2 longer than taken", SIG + "\x21\x11" + be16(2048 - 15), Status::bad},
        {"v2 signature wrong", std::string("\r\n\r\n\0\r\nQUIT\r", 12) + "\x21\x11" + be16(0),
         Status::bad},
    };
}

TEST(ProxyHeader, TableOfFirstBytes) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        proxyhdr::Header h;
        std::string why;
        Status st = proxyhdr::parse(reinterpret_cast<const unsigned char *>(c.in.data()),
                                    c.in.size(), h, why);
        // The enum values are cast to int so that a failure can print them, with the parser's
        // reason beside them.
        ASSERT_EQ(int(st), int(c.st)) << why;
        if (st == Status::bad) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(int(h.source), int(c.src));
        // Bytes after the header are not counted: the text row with Telnet bytes has 45 bytes of
        // input and a length of 42, so the caller knows where the call's own data begins.
        EXPECT_EQ(h.length, c.length);
        EXPECT_EQ(h.version, c.in[0] == 'P' ? 1 : 2);
        char text[INET6_ADDRSTRLEN] = "";
        if (c.src == Source::inet4) {
            in_addr a;
            // addr4 is already in network order, as in_addr wants it, so it is copied unconverted;
            // port, below, is compared in host order.
            a.s_addr = h.addr4;
            inet_ntop(AF_INET, &a, text, sizeof text);
        } else if (c.src == Source::inet6) {
            inet_ntop(AF_INET6, h.addr6, text, sizeof text);
        }
        if (c.addr) {
            EXPECT_STREQ(text, c.addr);
            EXPECT_EQ(h.port, c.port);
        }
    }
}

// Every proper prefix of a good header is "more to come", so that a header
// split over several segments is read whole; the whole one is done.
TEST(ProxyHeader, EveryPrefixOfAGoodHeaderNeedsMore) {
    for (const Case &c : cases()) {
        if (c.st != Status::done) continue;
        SCOPED_TRACE(c.name);
        // Starts at 0, so no input at all needs more too, and stops at c.length, since extra bytes
        // follow some headers. The bytes past n are still in memory; the parser has to go by n
        // alone.
        for (size_t n = 0; n < c.length; n++) {
            proxyhdr::Header h;
            std::string why;
            ASSERT_EQ(int(proxyhdr::parse(reinterpret_cast<const unsigned char *>(c.in.data()), n,
                                          h, why)),
                      int(Status::need))
                << n << " bytes: " << why;
        }
    }
}

// A bad header is told as soon as its first wrong byte is there, not only
// once a whole header's worth has come (the caller would wait for nothing).
TEST(ProxyHeader, GarbageIsBadAtItsFirstByte) {
    // In each the last byte is the wrong one: PROXX agrees with the text form for four bytes, and
    // 01 stands where the signature has NUL. With no NUL inside, strlen gives the full length.
    const char *firsts[] = {"X", "PROXX", "\r\n\r\n\x01", "\xFF"};
    for (const char *f : firsts) {
        proxyhdr::Header h;
        std::string why;
        EXPECT_EQ(
            int(proxyhdr::parse(reinterpret_cast<const unsigned char *>(f), strlen(f), h, why)),
            int(Status::bad))
            << f;
    }
}

TEST(ProxyHeader, LooksOnlyAtWholePrefixes) {
    // looks says yes only once all 6 bytes of "PROXY " or all 12 of the signature are there. PROXY
    // without its blank is false here, though parse asks for more.
    struct {
        std::string in;
        bool header;
    } rows[] = {
        {"PROXY TCP4", true},    {"PROXY ", true},      {"PROXY", false},
        {"proxy ", false},       {SIG, true},           {SIG.substr(0, 11), false},
        {"\xFF\xFD\x03", false}, {"PROXYTCP4 ", false},
    };
    for (auto &r : rows)
        EXPECT_EQ(
            proxyhdr::looks(reinterpret_cast<const unsigned char *>(r.in.data()), r.in.size()),
            r.header)
            << r.in;
}

} // namespace
