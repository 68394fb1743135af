// The line editor: what each keystroke sequence enters and what it echoes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/server/session.h"

namespace {

using kx::LineEditor;

struct Typed {
    std::vector<std::string> lines;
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
            ed.take(line);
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
};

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
        {"hidden input echoes only the line end", "secret\r", true, {"secret"}, "\r\n", ""},
        {"hidden input edits silently", "sez\bcret\x18pw\r", true, {"pw"}, "\r\n", ""},
        {"hidden Interrupt Process", "sec" + ip, true, {"X"}, "\r\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Typed t = type(c.keys, c.hidden);
        EXPECT_EQ(t.lines, c.lines);
        EXPECT_EQ(t.echo, c.echo);
        EXPECT_EQ(t.left, c.left);
    }
}

TEST(LineEditor, LineIsBounded) {
    Typed t = type(std::string(250, 'a') + "\b\r");
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0], std::string(LineEditor::cap - 1, 'a'));
    EXPECT_EQ(t.echo, std::string(LineEditor::cap, 'a') + bsp + "\r\n");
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
