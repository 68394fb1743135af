// The address-and-port text codec: encoding, decoding with the tokeniser's
// rules for empty fields, atol-style numbers, and partial stores on failure.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "addrport/anp.h"

namespace {

typedef std::array<int, 6> Six; // h1..h4, p1, p2; -1 for a byte left alone

// The bytes go through memory, not through shifts, so h1 sits at the lowest address whatever the
// byte order of the host.
uint32_t addrof(const Six &b) {
    unsigned char a[4] = {uint8_t(b[0]), uint8_t(b[1]), uint8_t(b[2]), uint8_t(b[3])};
    uint32_t v;
    memcpy(&v, a, sizeof v);
    return v;
}
uint16_t portof(const Six &b) {
    unsigned char p[2] = {uint8_t(b[4]), uint8_t(b[5])};
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// encanp returns the shared anpbuf, so each result is compared before the next call overwrites it.
// The fill with 'x' makes a missing terminator show as trailing text.
TEST(Anp, Encode) {
    const struct {
        Six bytes;
        const char *text;
    } cases[] = {
        {{192, 168, 1, 2, 0, 21}, "192,168,1,2,0,21"},
        {{255, 255, 255, 255, 255, 255}, "255,255,255,255,255,255"},
        {{0, 0, 0, 0, 0, 0}, "0,0,0,0,0,0"},
        {{10, 0, 128, 7, 4, 1}, "10,0,128,7,4,1"},
    };
    for (const auto &c : cases) {
        memset(anpbuf, 'x', sizeof anpbuf);
        char *got = encanp(addrof(c.bytes), portof(c.bytes));
        EXPECT_EQ(got, anpbuf);
        EXPECT_STREQ(got, c.text);
    }
    // The longest text is six numbers of three digits and five commas, 18 + 5 = 23 characters.
    EXPECT_EQ(strlen(encanp(0xFFFFFFFFu, 0xFFFF)), 23u);
}

// Must equal the 0xAA fill of addr and port in the Decode test, or bytes that decanp leaves alone
// would compare as changed.
const int KEEP = 0xAA; // what the bytes hold before decanp

// Each number keeps its low 8 bits: 256 gives 0, -1 gives 255, and text without digits gives 0.
// Empty fields are skipped, so a trailing comma is harmless, but a trailing ", " holds a seventh
// token and fails after all six bytes are stored.
TEST(Anp, Decode) {
    const struct {
        const char *text;
        int result;
        Six bytes;
    } cases[] = {
        {"10,0,0,1,4,1", 1, {10, 0, 0, 1, 4, 1}},
        {"1,2,3,4,5", 0, {1, 2, 3, 4, 5, KEEP}},
        {"1,2,3,4,5,6,7", 0, {1, 2, 3, 4, 5, 6}},
        {"1,2,3,4,5,6,", 1, {1, 2, 3, 4, 5, 6}},
        {",,1,2,3,4,5,6", 1, {1, 2, 3, 4, 5, 6}},
        {"1,2,,3,4,,,5,6", 1, {1, 2, 3, 4, 5, 6}},
        {"1,2,3,4,5,6, ", 0, {1, 2, 3, 4, 5, 6}},
        {"256,-1,x,4,5,6", 1, {0, 255, 0, 4, 5, 6}},
        {"7, 8,9,10,11,12", 1, {7, 8, 9, 10, 11, 12}},
        {"+5,-0, \t\n9,1x,0010,-256", 1, {5, 0, 9, 1, 10, 0}},
        {"\v7,\f8,\r9,\v\f-1,\f\v+2,\v", 1, {7, 8, 9, 255, 2, 0}},
        {"99999999999999999999,-99999999999999999999,4294967297,-255,1 2,--3",
         1,
         {255, 1, 1, 1, 1, 0}},
        {"", 0, {KEEP, KEEP, KEEP, KEEP, KEEP, KEEP}},
        {",,,", 0, {KEEP, KEEP, KEEP, KEEP, KEEP, KEEP}},
        {"1,2", 0, {1, 2, KEEP, KEEP, KEEP, KEEP}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // decanp ends the tokens inside its input, so each case needs a writable copy.
        std::string text = c.text;
        uint32_t addr = 0xAAAAAAAAu;
        uint16_t port = 0xAAAA;
        EXPECT_EQ(decanp(text.data(), &addr, &port), c.result);
        EXPECT_EQ(addr, addrof(c.bytes));
        EXPECT_EQ(port, portof(c.bytes));
    }
}

TEST(Anp, DecodeEndsTokensInPlaceAndRoundTrips) {
    char text[] = "10,0,0,1,4,1";
    uint32_t addr = 0;
    uint16_t port = 0;
    ASSERT_EQ(decanp(text, &addr, &port), 1);
    // The literal is cut after each \0 because a digit right behind it would be read as part of
    // the octal escape. sizeof text takes in the final NUL as well.
    EXPECT_EQ(0, memcmp(text,
                        "10\0"
                        "0\0"
                        "0\0"
                        "1\0"
                        "4\0"
                        "1",
                        sizeof text));
    EXPECT_STREQ(encanp(addr, port), "10,0,0,1,4,1");
}

TEST(Anp, DecodeWithoutStorageFails) {
    char text[] = "1,2,3,4,5,6";
    uint32_t addr = 7;
    uint16_t port = 7;
    // A null argument is turned down before any token is cut or byte stored: text, addr and port
    // all keep their values.
    EXPECT_EQ(decanp(nullptr, &addr, &port), 0);
    EXPECT_EQ(decanp(text, nullptr, &port), 0);
    EXPECT_EQ(decanp(text, &addr, nullptr), 0);
    EXPECT_EQ(addr, 7u);
    EXPECT_EQ(port, 7u);
    EXPECT_STREQ(text, "1,2,3,4,5,6");
}

} // namespace
