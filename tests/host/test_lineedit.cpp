// The line editor: what each keystroke sequence enters and what it echoes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/server/session.h"

namespace {

using kx::LineEditor;

struct Typed {
    std::vector<std::string> lines;
    std::vector<unsigned> flags; // what take() told of each line
    std::string echo;
    std::string left; // the partial line after the last byte
};

Typed type(const std::string &keys, bool hidden = false) {
    LineEditor ed;
    ed.hide(hidden);
    Typed t;
    for (unsigned char c : keys) {
        if (ed.feed(c, t.echo)) {
            std::string line;
            t.flags.push_back(ed.take(line));
            t.lines.push_back(line);
        }
    }
    t.left = ed.shown();
    return t;
}

const std::string bsp = "\b \b";
// What the Telnet module puts into the input for an Interrupt Process.
const std::string ip = std::string(8, '\x18') + std::string(12, '\b') + "X\r\b";

std::string times(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

struct Case {
    const char *what;
    std::string keys;
    bool hidden;
    std::vector<std::string> lines;
    std::string echo;
    std::string left;
    std::vector<unsigned> flags = {}; // of each line; none given: all 0
};

void check(const Case &c) {
    SCOPED_TRACE(c.what);
    Typed t = type(c.keys, c.hidden);
    EXPECT_EQ(t.lines, c.lines);
    EXPECT_EQ(t.echo, c.echo);
    EXPECT_EQ(t.left, c.left);
    EXPECT_EQ(t.flags, c.flags.empty() ? std::vector<unsigned>(c.lines.size(), 0) : c.flags);
}

TEST(LineEditor, KeystrokesGiveLinesAndEcho) {
    const Case cases[] = {
        {"CR ends a line", "abc\r", false, {"abc"}, "abc\r\n", ""},
        {"LF after CR is the same line end", "abc\r\n", false, {"abc"}, "abc\r\n", ""},
        {"NUL after CR is the same line end",
         std::string("abc\r\0", 5),
         false,
         {"abc"},
         "abc\r\n",
         ""},
        {"LF alone ends a line", "abc\n", false, {"abc"}, "abc\r\n", ""},
        {"two CRs are two lines", "a\r\r", false, {"a", ""}, "a\r\n\r\n", ""},
        {"CR LF LF is two lines", "a\r\n\n", false, {"a", ""}, "a\r\n\r\n", ""},
        {"a byte after CR starts the next line", "a\rb\r", false, {"a", "b"}, "a\r\nb\r\n", ""},
        {"BS erases one", "ab\bc\r", false, {"ac"}, "ab" + bsp + "c\r\n", ""},
        {"DEL erases one", "ab\x7f\r", false, {"a"}, "ab" + bsp + "\r\n", ""},
        {"BS on an empty line does nothing", "\b\b\r", false, {""}, "\r\n", ""},
        {"CAN erases the line",
         "abc\x18"
         "d\r",
         false,
         {"d"},
         "abc" + times(bsp, 3) + "d\r\n",
         ""},
        {"CAN on an empty line does nothing", "\x18\x18", false, {}, "", ""},
        {"Abort Output byte is swallowed",
         "a\x0f"
         "b\r",
         false,
         {"ab"},
         "ab\r\n",
         ""},
        {"other control bytes are ignored",
         "a\x01\x1b\t\x07"
         "b\r",
         false,
         {"ab"},
         "ab\r\n",
         ""},
        {"8-bit bytes are characters",
         "a\xe9\xff"
         "b\r",
         false,
         {"a\xe9\xff"
          "b"},
         "a\xe9\xff"
         "b\r\n",
         ""},
        {"BS erases a whole UTF-8 character",
         "a\xc3\xa9\xe2\x82\xac\b\b\r",
         false,
         {"a"},
         "a\xc3\xa9\xe2\x82\xac" + times(bsp, 2) + "\r\n",
         ""},
        {"C1 controls are ignored outside UTF-8",
         "a\x9b"
         "1m\x85\r",
         false,
         {"a1m"},
         "a1m\r\n",
         ""},
        {"a UTF-8 sequence takes only its own continuation bytes",
         "\xe2\x82\xac\x9b\r",
         false,
         {"\xe2\x82\xac"},
         "\xe2\x82\xac\r\n",
         ""},
        {"BS erases one byte of another 8-bit set",
         "a\xe9\xe8\b\r",
         false,
         {"a\xe9"},
         "a\xe9\xe8" + bsp + "\r\n",
         ""},
        {"CAN erases each UTF-8 character once",
         "\xc3\xa9t\xc3\xa9\x18\r",
         false,
         {""},
         "\xc3\xa9t\xc3\xa9" + times(bsp, 3) + "\r\n",
         ""},
        {"partial line stays", "abc", false, {}, "abc", "abc"},
        {"Interrupt Process cancels the line and enters X",
         "hello" + ip,
         false,
         {"X"},
         "hello" + times(bsp, 5) + "X\r\n",
         ""},
        {"Interrupt Process on an empty line", ip, false, {"X"}, "X\r\n", ""},
        {"typing goes on after Interrupt Process",
         ip + "ok\r",
         false,
         {"X", "ok"},
         "X\r\nok\r\n",
         ""},
        {"^U erases the line",
         "abc\x15"
         "d\r",
         false,
         {"d"},
         "abc" + times(bsp, 3) + "d\r\n",
         ""},
        {"^W erases the blanks before the cursor and the word before them",
         "one two  \x17x\r",
         false,
         {"one x"},
         "one two  " + times(bsp, 5) + "x\r\n",
         ""},
        {"^W twice", "one two\x17\x17\r", false, {""}, "one two" + times(bsp, 7) + "\r\n", ""},
        {"^W on blanks alone", "   \x17\r", false, {""}, "   " + times(bsp, 3) + "\r\n", ""},
        {"^W erases UTF-8 characters whole",
         "a h\xc3\xa9\x17\r",
         false,
         {"a "},
         "a h\xc3\xa9" + times(bsp, 2) + "\r\n",
         ""},
        // E8 AA is the start of a three-byte character, shown as typed.
        {"BS after a half-typed UTF-8 character leaves no byte of it",
         "a\xe8\xaa\bb\r",
         false,
         {"ab"},
         "a\xe8\xaa" + bsp + "b\r\n",
         ""},
        {"BS after a lone lead", "a\xe8\bb\r", false, {"ab"}, "a\xe8" + bsp + "b\r\n", ""},
        {"^W takes a half-typed character as part of the word",
         "a b\xe8\xaa\x17\r",
         false,
         {"a "},
         "a b\xe8\xaa" + times(bsp, 2) + "\r\n",
         ""},
        {"^U and CAN take a half-typed character as one",
         "ab\xe8\xaa\x15"
         "cd\xe8\xaa\x18\r",
         false,
         {""},
         "ab\xe8\xaa" + times(bsp, 3) + "cd\xe8\xaa" + times(bsp, 3) + "\r\n",
         ""},
        {"hidden input echoes only the line end", "secret\r", true, {"secret"}, "\r\n", ""},
        {"hidden: ^U erases without cancelling", "secret\x15pw\r", true, {"pw"}, "\r\n", ""},
        {"hidden: ^W erases the last word", "my pass\x17word\r", true, {"my word"}, "\r\n", ""},
        {"hidden input edits silently", "sez\bcre\x7ft\r", true, {"secrt"}, "\r\n", ""},
    };
    for (const Case &c : cases)
        check(c);
}

std::string bytes(int from, int to) {
    std::string s;
    for (int b = from; b <= to; b++)
        s += static_cast<char>(b);
    return s;
}

// What other users read must hold no control sequence: C1 controls in every
// encoding (raw, UTF-8, overlong), nor malformed UTF-8; a letter of an 8-bit
// set is one character to the erase keys.
TEST(LineEditor, NoControlSequenceEntersALine) {
    const Case cases[] = {
        {"CSI as UTF-8 (C2 9B): the lead is taken back",
         "a\xc2\x9b"
         "1m\r",
         false,
         {"a1m"},
         "a\xc2" + bsp + "1m\r\n",
         ""},
        {"OSC as UTF-8 (C2 9D)",
         "\xc2\x9d"
         "0;t\x07\r",
         false,
         {"0;t"},
         "\xc2" + bsp + "0;t\r\n",
         ""},
        {"CSI overlong in three bytes",
         "\xe0\x82\x9b"
         "1m\r",
         false,
         {"1m"},
         "\xe0" + bsp + "1m\r\n",
         ""},
        {"CSI overlong in four bytes",
         "\xf0\x80\x82\x9bx\r",
         false,
         {"x"},
         "\xf0" + bsp + "x\r\n",
         ""},
        {"overlong two-byte forms (C1 9B is '[', C0 AF is '/')",
         "\xc1\x9b\xc0\xafx\r",
         false,
         {"x"},
         "\xc1" + bsp + "\xc0" + bsp + "x\r\n",
         ""},
        {"raw C1 bytes 80 to 9F", bytes(0x80, 0x9f) + "ok\r", false, {"ok"}, "ok\r\n", ""},
        {"an encoded surrogate", "\xed\xa0\x80x\r", false, {"x"}, "\xed" + bsp + "x\r\n", ""},
        {"past U+10FFFF", "\xf4\x90\x80\x80x\r", false, {"x"}, "\xf4" + bsp + "x\r\n", ""},
        {"four-byte character, its 80-9F bytes shown with it",
         "\xf0\x9f\x98\x80\b\xf0\x9f\x98\x80\r",
         false,
         {"\xf0\x9f\x98\x80"},
         "\xf0\x9f\x98\x80" + bsp + "\xf0\x9f\x98\x80\r\n",
         ""},
        {"a cut-off sequence leaves no C1 byte", "\xe2\x80x\r", false, {"\xe2x"}, "\xe2x\r\n", ""},
        {"Latin-1 letters A0 to BF are characters to CAN",
         "\xa9\xb0\xbf\x18\r",
         false,
         {""},
         "\xa9\xb0\xbf" + times(bsp, 3) + "\r\n",
         ""},
        {"a Latin-1 letter and a sign from A0 to BF are two to BS once a byte follows",
         "n\xe9\xb0x\b\b\r",
         false,
         {"n\xe9"},
         "n\xe9\xb0x" + times(bsp, 2) + "\r\n",
         ""},
        {"an erase leaves no lone lead to make an overlong form with",
         "\xc0x\b\xaf\r",
         false,
         {"\xc0"},
         "\xc0x" + bsp + "\r\n",
         ""},
    };
    for (const Case &c : cases)
        check(c);
}

// The second byte's range after a lead byte in well-formed UTF-8 (the
// Unicode standard's table of well-formed byte sequences); lo > hi: no lead.
void second(unsigned char lead, int &lo, int &hi) {
    lo = 0x80, hi = 0xBF;
    if (lead < 0xC2 || lead > 0xF4) lo = 1, hi = 0;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
}

// Why a line holds a control sequence, "" when it holds none.
std::string fault(const std::string &line) {
    const auto *p = reinterpret_cast<const unsigned char *>(line.data());
    size_t n = line.size();
    for (size_t i = 0; i < n;) {
        unsigned char b = p[i];
        if (b < 0x20 || b == 0x7F) return "C0 control at " + std::to_string(i);
        if (b < 0x80) {
            i++;
            continue;
        }
        size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        int lo, hi;
        second(b, lo, hi);
        bool whole = lo <= hi && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi;
        for (size_t k = 2; whole && k < len; k++)
            whole = (p[i + k] & 0xC0) == 0x80;
        if (whole) {
            if (b == 0xC2 && p[i + 1] < 0xA0) return "C1 control in UTF-8 at " + std::to_string(i);
            i += len;
            continue;
        }
        if (b < 0xA0) return "C1 byte at " + std::to_string(i);
        if (b >= 0xC0 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 1] < lo || p[i + 1] > hi))
            return "malformed UTF-8 at " + std::to_string(i);
        i++;
    }
    return "";
}

// Random keystrokes, weighted to the bytes that matter, never put a control
// sequence into a line, and the line never outgrows the editor.
TEST(LineEditor, RandomInputNeverMakesAControlSequence) {
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFF; };
    const unsigned char often[] = {0x08, 0x7F, 0x18, 0x15, 0x17, 0x20, 0xC2, 0xE0, 0xED, 0xF0, 0xF4,
                                   0xC0, 0x9B, 0x9D, 0x80, 0x82, 0xA0, 0xBF, 0xC3, 0xE2, 0x0D};
    LineEditor ed(40);
    std::string echo, line;
    for (int i = 0; i < 400000; i++) {
        unsigned r = next();
        unsigned char c = r < 128 ? often[r % sizeof often] : static_cast<unsigned char>(next());
        echo.clear();
        if (!ed.feed(c, echo)) {
            ASSERT_LE(ed.shown().size(), 40u);
            continue;
        }
        ed.take(line);
        ASSERT_LE(line.size(), 40u);
        std::string why = fault(line);
        ASSERT_EQ(why, "") << "after " << i << " bytes";
    }
}

// A password is every byte typed but the line end and the edit keys: no byte
// is dropped, so different passwords never come out the same; an Interrupt
// Process cancels the prompt instead of entering "X".
TEST(LineEditor, PasswordsKeepEveryByte) {
    const std::string odd = "a\x01\x1b\x9b\xc2\x9b\xff\x7f"; // DEL erases the FF
    const Case cases[] = {
        {"control and C1 bytes are password bytes",
         odd + "\r",
         true,
         {"a\x01\x1b\x9b\xc2\x9b"},
         "\r\n",
         ""},
        {"erase takes a whole UTF-8 character", "p\xc3\xa9\b\r", true, {"p"}, "\r\n", ""},
        {"NUL and Abort Output are not password bytes",
         std::string("p\0w\x0f"
                     "d\r",
                     7),
         true,
         {"pwd"},
         "\r\n",
         ""},
        {"Interrupt Process cancels", "sec" + ip, true, {"X"}, "\r\n", "", {LineEditor::CANCELLED}},
        {"the line after a cancel is a line again",
         "sec" + ip + "pw\r",
         true,
         {"X", "pw"},
         "\r\n\r\n",
         "",
         {LineEditor::CANCELLED, 0}},
        {"longer than pwmax: cut, and told so",
         std::string(LineEditor::pwmax + 5, 'p') + "\r",
         true,
         {std::string(LineEditor::pwmax, 'p')},
         "\r\n",
         "",
         {LineEditor::CUT}},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(LineEditor, LineIsBounded) {
    Typed t = type(std::string(250, 'a') + "\b\r");
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0], std::string(LineEditor::defcap - 1, 'a'));
    EXPECT_EQ(t.echo, std::string(LineEditor::defcap, 'a') + bsp + "\r\n");
    EXPECT_EQ(t.flags, std::vector<unsigned>{LineEditor::CUT});
    // A character that does not fit whole goes whole, continuation bytes too.
    LineEditor ed(10);
    std::string echo, line;
    for (unsigned char c : std::string("123456789\xc3\xa9\xa9\r"))
        ed.feed(c, echo);
    EXPECT_EQ(ed.take(line), LineEditor::CUT);
    EXPECT_EQ(line, "123456789");
    EXPECT_EQ(echo, "123456789\r\n");
    // The next line starts uncut.
    for (unsigned char c : std::string("ok\r"))
        ed.feed(c, echo);
    EXPECT_EQ(ed.take(line), 0u);

    // At the end of the room a byte from 192 on may be a letter of an 8-bit
    // set that fits or lead a UTF-8 character that does not: the next byte
    // tells, and only then is it shown.
    struct Tight {
        const char *what;
        std::string keys, line, echo;
        unsigned flags;
    };
    const Tight tight[] = {
        {"a Latin-1 letter in the last byte", "123456789\xe9\r", "123456789\xe9",
         "123456789\xe9\r\n", 0},
        {"one whose UTF-8 lead wants 3 bytes, 2 left", "12345678\xe9\r", "12345678\xe9",
         "12345678\xe9\r\n", 0},
        {"a letter after it is cut",
         "123456789\xe9"
         "d\r",
         "123456789\xe9", "123456789\xe9\r\n", LineEditor::CUT},
        {"a UTF-8 character that does not fit", "12345678\xe2\x82\xac\r", "12345678",
         "12345678\r\n", LineEditor::CUT},
        {"erased unshown", "123456789\xe9\b\r", "123456789", "123456789\r\n", 0},
        {"cancelled unshown",
         "123456789\xe9\x18"
         "ab\r",
         "ab", "123456789" + times(bsp, 9) + "ab\r\n", 0},
    };
    for (const Tight &t : tight) {
        SCOPED_TRACE(t.what);
        LineEditor ted(10);
        std::string techo, tline;
        for (unsigned char c : t.keys)
            ted.feed(c, techo);
        EXPECT_EQ(ted.take(tline), t.flags);
        EXPECT_EQ(tline, t.line);
        EXPECT_EQ(techo, t.echo);
    }
}

// Whole lines taken in one step by whole() and runs of printable bytes taken
// in one block by run(), as the session does, give exactly what feeding them
// one by one gives: lines and runs that cross the limit,
// that follow a CR, a pending or held-back UTF-8 lead, or end where a read
// ends, at a visible and at a hidden prompt.
TEST(LineEditor, BlockRunsMatchBytes) {
    uint32_t seed = 777;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFF; };
    const unsigned char often[] = {0x08, 0x7F, 0x18, 0x15, 0x17, 0x20, 0xC2, 0xE0, 0xED, 0xC3,
                                   0xE2, 0xA9, 0x82, 0x9B, 0x0D, 0x0A, 0x00, 0xE9, 0x01};
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "visible");
        LineEditor one(10), block(10);
        one.hide(hidden);
        block.hide(hidden);
        std::string e1, e2, l1, l2;
        for (int round = 0; round < 20000; round++) {
            std::string keys;
            for (unsigned len = next() % 24; len; len--) {
                unsigned r = next();
                keys += static_cast<char>(r < 160 ? 'a' + r % 26 : often[r % sizeof often]);
            }
            std::vector<std::string> lines1, lines2;
            std::vector<unsigned> f1, f2;
            for (unsigned char c : keys)
                if (one.feed(c, e1)) f1.push_back(one.take(l1)), lines1.push_back(l1);
            const unsigned char *p = reinterpret_cast<const unsigned char *>(keys.data());
            for (size_t i = 0; i < keys.size();) {
                unsigned flags;
                if (size_t k = block.whole(p + i, keys.size() - i, e2, l2, flags)) {
                    i += k;
                    f2.push_back(flags);
                    lines2.push_back(l2);
                    continue;
                }
                i += block.run(p + i, keys.size() - i, e2);
                if (i == keys.size()) break;
                if (block.feed(p[i++], e2)) f2.push_back(block.take(l2)), lines2.push_back(l2);
            }
            ASSERT_EQ(e1, e2) << "round " << round;
            ASSERT_EQ(lines1, lines2) << "round " << round;
            ASSERT_EQ(f1, f2) << "round " << round;
            ASSERT_EQ(one.shown(), block.shown()) << "round " << round;
            e1.clear();
            e2.clear();
        }
    }
}

// run() stops at the first byte that is not printable ASCII, wherever it
// lies in the words it steps over: the edges of the range (31, 32, 126, 127)
// and bytes with the high bit, at every offset of blocks of several lengths
// (the last word of a block overlaps the one before it).
TEST(LineEditor, RunStopsAtTheFirstUnprintableByte) {
    const struct {
        unsigned char c;
        bool printable;
    } edges[] = {{0x1F, false}, {0x20, true},  {0x7E, true},  {0x7F, false},
                 {0x80, false}, {0xA0, false}, {0xFF, false}, {0x00, false}};
    for (size_t len : {1, 5, 8, 9, 15, 16, 21, 24})
        for (const auto &e : edges)
            for (size_t at = 0; at < len; at++) {
                SCOPED_TRACE(testing::Message()
                             << "byte " << int(e.c) << " at " << at << " of " << len);
                std::string keys(len, 'k');
                keys[at] = static_cast<char>(e.c);
                LineEditor ed(100);
                std::string echo;
                size_t took =
                    ed.run(reinterpret_cast<const unsigned char *>(keys.data()), keys.size(), echo);
                EXPECT_EQ(took, e.printable ? keys.size() : at);
                EXPECT_EQ(echo, keys.substr(0, took));
            }
}

TEST(LineEditor, PendingLineEndSurvivesBetweenReads) {
    // A CR LF split across two reads is one line end.
    LineEditor ed;
    std::string echo, line;
    for (unsigned char c : std::string("ab\r"))
        ed.feed(c, echo);
    ed.take(line);
    EXPECT_FALSE(ed.feed('\n', echo));
    EXPECT_TRUE(ed.feed('\r', echo));
    ed.take(line);
    EXPECT_EQ(line, "");
    // reset() forgets a pending CR: the LF is then a line end of its own.
    ed.feed('\r', echo);
    ed.reset();
    EXPECT_TRUE(ed.feed('\n', echo));
}

} // namespace
