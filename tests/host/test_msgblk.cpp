// Message files and host settings: each fault stops start-up with one message
// naming the file, the line and the entry; good files load with their values.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/core/core.h"
#include "tests/host/stubs.h"

namespace {

// Feeds small texts to the loaders of message files and settings and compares the string they
// return, where an empty one means success. The pieces head, num, flag, txt and big join into one
// good file with fixed line numbers, and a fault case changes one part of it. The Block fixture
// writes the same file into a directory of its own and goes through opnmsg and the readers, which
// end the process on a fault. Configuration directory, blocks and port override are shared by the
// whole process, so tests that change them put them back.
const kx::Entry testents[] = {
    {1, "KEY", 'k', "", 0, 0},
    {2, "NUM", 'n', "", 1, 100},
    {3, "FLAG", 'y', "", 0, 1},
    {4, "TXT", 't', "sd", 0, 0},
    {5, "BIG", 'l', "", -2000000000, 2000000000},
};

// The lookup is dereferenced unchecked, so the registration under the same name has to come first.
// Callers run this many times over, registering the same table anew.
core::Schema testschema() {
    kx::schema("t.mcv", testents, std::size(testents));
    return *core::schemafor("t.mcv");
}

// Line numbers in the cases below count from this text's first line.
const std::string head = "# test file\n"                   // 1
                         "[KEY]\n"                         // 2
                         "no = 1\n"                        // 3
                         "value = \"NORMAL\"\n";           // 4
// Three lines, as are the pieces after it, so a replacement of three lines leaves the later line
// numbers alone.
const std::string num = "[NUM]\n"                          // 5
                        "no = 2\n"                         // 6
                        "value = 50   # a note\n";         // 7
const std::string flag = "[FLAG]\n"                        // 8
                         "no = 3\n"                        // 9
                         "value = true\n";                 // 10
const std::string txt = "[TXT]\n"                          // 11
                        "no = 4\n"                         // 12
                        "value = \"Hi %s, %d left\\n\"\n"; // 13
const std::string big = "[BIG]\n"                          // 14
                        "no = 5\n"                         // 15
                        "value = -2000000000\n";           // 16

std::string withtxt(const std::string &value) {
    return head + num + flag + "[TXT]\nno = 4\nvalue = " + value + "\n" + big;
}

TEST(MessageFile, GoodFileLoadsEveryKind) {
    std::vector<core::Ent> ents;
    ASSERT_EQ(core::loadmcv(head + num + flag + txt + big, "t.mcv", testschema(), ents), "");
    // Five entries give six elements because the vector is indexed by entry number; element 0
    // belongs to no entry and stays not present.
    ASSERT_EQ(ents.size(), 6u);
    EXPECT_EQ(ents[1].text, "NORMAL");
    EXPECT_EQ(ents[2].num, 50);
    EXPECT_EQ(ents[2].line, 7);
    EXPECT_EQ(ents[3].num, 1);
    EXPECT_EQ(ents[4].text, "Hi %s, %d left\r\n");
    EXPECT_EQ(ents[5].num, -2000000000);
    EXPECT_FALSE(ents[0].present);
}

struct Bad {
    const char *what;
    std::string text;
    std::string msg;
};

TEST(MessageFile, EachFaultIsOneMessageWithFileLineAndEntry) {
    // The line in a message is that of the part at fault: the header for an unknown, duplicate or
    // incomplete entry, otherwise the line of the number, value or key, and none for a missing
    // entry. A good file has 16 lines, so a piece appended to it starts at 17. In the last row the
    // plain text passes, as %% is a literal, but taking out ESC with the one % after it leaves
    // "%s%s %d", three conversions.
    const Bad cases[] = {
        {"unknown entry", head + num + flag + txt + big + "[FOO]\nno = 9\nvalue = 1\n",
         "t.mcv:17: FOO: unknown entry"},
        {"missing entry", head + num + flag + txt, "t.mcv: BIG: entry missing (no. 5)"},
        {"duplicate entry", head + num + flag + txt + big + num,
         "t.mcv:17: NUM: duplicate entry (first at line 5)"},
        {"number of another entry", head + "[NUM]\nno = 3\nvalue = 50\n" + flag + txt + big,
         "t.mcv:6: NUM: number 3 does not match the entry (NUM is no. 2)"},
        {"number missing", head + "[NUM]\nvalue = 50\n" + flag + txt + big,
         "t.mcv:5: NUM: no number (no = 2)"},
        {"value missing", head + "[NUM]\nno = 2\n" + flag + txt + big, "t.mcv:5: NUM: no value"},
        {"unknown key", head + "[NUM]\nno = 2\nvalue = 50\ncolour = 1\n" + flag + txt + big,
         "t.mcv:8: NUM: unknown key \"colour\""},
        {"not a table", "NUM = 50\n" + head + flag + txt + big,
         "t.mcv:1: NUM: not an entry: an entry is a table [NUM] with no and value"},
        {"number as text", head + "[NUM]\nno = 2\nvalue = \"50\"\n" + flag + txt + big,
         "t.mcv:7: NUM: value must be a whole number"},
        {"number out of range", head + "[NUM]\nno = 2\nvalue = 101\n" + flag + txt + big,
         "t.mcv:7: NUM: value 101 is out of range 1 to 100"},
        {"long out of range", head + num + flag + txt + "[BIG]\nno = 5\nvalue = -2000000001\n",
         "t.mcv:16: BIG: value -2000000001 is out of range -2000000000 to 2000000000"},
        {"yes/no as number", head + num + "[FLAG]\nno = 3\nvalue = 1\n" + txt + big,
         "t.mcv:10: FLAG: value must be true (yes) or false (no)"},
        {"key of two words",
         "# test file\n[KEY]\nno = 1\nvalue = \"TWO WORDS\"\n" + num + flag + txt + big,
         "t.mcv:4: KEY: \"TWO WORDS\" is not a key name (letters, digits, - or _)"},
        {"text as number", withtxt("5"), "t.mcv:13: TXT: value must be a text in quotes"},
        {"conversions swapped", withtxt("\"%d %s\""),
         "t.mcv:13: TXT: text has conversions \"%d %s\"; it must have \"%s %d\""},
        {"conversion missing", withtxt("\"%s only\""),
         "t.mcv:13: TXT: text has conversions \"%s\"; it must have \"%s %d\""},
        {"conversion too many", withtxt("\"%s %d %d\""),
         "t.mcv:13: TXT: text has conversions \"%s %d %d\"; it must have \"%s %d\""},
        {"%n", withtxt("\"%s %d%n\""), "t.mcv:13: TXT: text has \"%n\", which is not allowed"},
        {"star width", withtxt("\"%*s %d\""),
         "t.mcv:13: TXT: text has a width or precision \"*\", which is not allowed"},
        {"star precision", withtxt("\"%.*s %d\""),
         "t.mcv:13: TXT: text has a width or precision \"*\", which is not allowed"},
        {"length modifier", withtxt("\"%s %ld\""),
         "t.mcv:13: TXT: text has a length modifier \"l\", which is not allowed"},
        {"float", withtxt("\"%s %f\""),
         "t.mcv:13: TXT: text has a conversion \"%f\", which is not allowed"},
        {"unfinished", withtxt("\"%s %d %\""), "t.mcv:13: TXT: text ends inside a conversion"},
        {"width past any buffer", withtxt("\"%s %4096d\""),
         "t.mcv:13: TXT: text has a width or precision above 4095, which is not allowed"},
        {"precision past any buffer", withtxt("\"%.99999999999999999999999s %d\""),
         "t.mcv:13: TXT: text has a width or precision above 4095, which is not allowed"},
        {"escape sequence that frees a percent sign", withtxt("\"\\u001b%%s%s %d\""),
         "t.mcv:13: TXT: without its escape sequences, text has conversions \"%s %s %d\"; it "
         "must have \"%s %d\""},
    };
    for (const Bad &b : cases) {
        std::vector<core::Ent> ents;
        EXPECT_EQ(core::loadmcv(b.text, "t.mcv", testschema(), ents), b.msg) << b.what;
    }
}

// %% takes no argument and does not count as a conversion; flags, widths and precisions leave its
// kind unchanged. 4095 is the largest width or precision taken, 4096 being refused above. In the
// last text the escape sequences are whole, so taking them out leaves "%s %d".
TEST(MessageFile, PercentSignsWidthsAndPrecisionsAreFine) {
    for (const char *v : {"\"100%% sure, %-10s has %5d\"", "\"%.3s%%%03d\"", "\"%%%s%%%d%%\"",
                          "\"%-4095s%.4095d\"", "\"\\u001b[1m%s\\u001b[0m %d\""}) {
        std::vector<core::Ent> ents;
        EXPECT_EQ(core::loadmcv(withtxt(v), "t.mcv", testschema(), ents), "") << v;
    }
}

TEST(MessageFile, SyntaxErrorNamesLineAndEntry) {
    std::vector<core::Ent> ents;
    std::string msg = core::loadmcv(head + "[NUM]\nno = 2\nvalue = \n" + flag + txt + big, "t.mcv",
                                    testschema(), ents);
    EXPECT_EQ(msg.rfind("t.mcv:7: NUM: ", 0), 0u) << msg;
}

// A "[NAME]" line inside a multi-line text is text, never a header: such a
// file loads, a fault after it is told with its own entry, and a header named
// twice for real is still a duplicate.
TEST(MessageFile, HeaderLinesInsideMultiLineTextsAreText) {
    // The escaped quote before two plain ones looks like a closing mark of three quotes. A scan
    // that ended the text there would take the rest for lines of the file.
    const std::string basic = "\"\"\"\n[KEY]\n[TXT] %s \\\"\"\" %d\n\"\"\"";
    const std::string literal = "'''\n[TXT]\n  [NUM]\n%s %d'''";
    for (const std::string &v : {basic, literal}) {
        std::vector<core::Ent> ents;
        ASSERT_EQ(core::loadmcv(withtxt(v) + "# [TXT] in a comment\n", "t.mcv", testschema(), ents),
                  "")
            << v;
        EXPECT_NE(ents[4].text.find("[TXT]"), std::string::npos);
    }
    std::vector<core::Ent> ents;
    // withtxt puts the value on line 13; basic spans lines 13 to 16, so BIG
    // begins on line 17 and its broken value is on line 19.
    std::string broken =
        head + num + flag + "[TXT]\nno = 4\nvalue = " + basic + "\n[BIG]\nno = 5\nvalue = \n";
    std::string msg = core::loadmcv(broken, "t.mcv", testschema(), ents);
    EXPECT_EQ(msg.rfind("t.mcv:19: BIG: ", 0), 0u) << msg;
    msg = core::loadmcv(withtxt(basic) + "[NUM]\nno = 2\nvalue = 3\n", "t.mcv", testschema(), ents);
    EXPECT_EQ(msg.rfind("t.mcv:20: NUM: duplicate entry (first at line 5)", 0), 0u) << msg;
}

// A bare LF gains a CR, while one that has its CR already is left alone: the middle line end must
// not come out as CR CR LF.
TEST(MessageFile, LineEndsBecomeCrLfOnce) {
    std::vector<core::Ent> ents;
    ASSERT_EQ(core::loadmcv(withtxt("\"\\nA %s\\r\\nB %d\\n\""), "t.mcv", testschema(), ents), "");
    EXPECT_EQ(ents[4].text, "\r\nA %s\r\nB %d\r\n");
}

TEST(MessageFile, DefaultModuleFileMatchesItsSchema) {
    core::regkeltntd();
    core::setconfdir("");
    std::string text, err;
    ASSERT_TRUE(core::readconf("keltntd.mcv", text, err)) << err;
    std::vector<core::Ent> ents;
    ASSERT_EQ(core::loadmcv(text, "keltntd.mcv", *core::schemafor("keltntd.mcv"), ents), "");
    EXPECT_EQ(ents[6].num, 2323);
    EXPECT_EQ(ents[5].num, 1);
    EXPECT_EQ(ents[7].num, 1);
    EXPECT_EQ(ents[8].num, 32);
    EXPECT_EQ(ents[1].text, "NORMAL");
    for (int rj : {14, 15, 16}) {
        const std::string &t = ents[static_cast<size_t>(rj)].text;
        EXPECT_EQ(t.substr(t.size() - 2), "\r\n") << rj;
    }
    // Numbers 4 and 10 have no entry in the schema; the gaps keep their elements, so that an
    // entry's number stays its index.
    EXPECT_FALSE(ents[4].present);
    EXPECT_FALSE(ents[10].present);
    EXPECT_TRUE(core::hasconf("keltntd.mdf"));
    EXPECT_FALSE(core::hasconf("../keltntd.mdf"));
}

// The readers of the selected block, on a file in a configuration directory.
class Block : public ::testing::Test {
  protected:
    std::filesystem::path dir;
    // The schema is registered and the file written before a test opens it, and the blocks are
    // reset so that the test starts with none left by an earlier one.
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("kxmsg" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything reads it.
        std::ofstream(dir / "t.mcv") << head + num + flag + txt + big;
        testschema();
        core::setconfdir(dir.string());
        core::resetblocks();
    }
    void TearDown() override {
        core::setconfdir("");
        core::resetblocks();
        std::filesystem::remove_all(dir);
    }
};

TEST_F(Block, ReadersReturnTheSelectedBlocksValues) {
    mcvhdl b = opnmsg("t.mcv");
    // The readers take no handle: they read the block opnmsg has just selected. The other
    // arguments are the entry number and the inclusive range the caller accepts.
    EXPECT_EQ(numopt(2, 1, 100), 50);
    EXPECT_EQ(lngopt(5, -2000000000, 0), -2000000000);
    EXPECT_EQ(ynopt(3), 1);
    EXPECT_STREQ(getasc(4), "Hi %s, %d left\r\n");
    EXPECT_STREQ(kx::text(b, 1), "NORMAL");
    EXPECT_STREQ(kx::text(b, 2), "");
    clsmsg(b);
}

TEST_F(Block, SelectionsNestAndTheOldestFallsOffAFullStack) {
    mcvhdl a = opnmsg("t.mcv");
    mcvhdl b = opnmsg("t.mcv");
    // Selected again and again without restoring, as admission does.
    for (int i = 0; i < 100; i++)
        setmbk(a);
    setmbk(b);
    rstmbk();
    EXPECT_EQ(numopt(2, 1, 100), 50);
    // These are more restores than the stack can have entries for once the oldest have fallen off.
    for (int i = 0; i < 100; i++)
        rstmbk();
    EXPECT_EQ(ynopt(3), 1); // still a block selected, never a stale one
}

TEST_F(Block, SettingOutsideTheReadersRangeStopsStartUp) {
    opnmsg("t.mcv");
    std::string where = (dir / "t.mcv").string();
    // 50 is within the schema's 1 to 100, so the file loads; the caller's narrower range is
    // checked at the read. The statement runs in a child process, so its exit does not end the
    // tests.
    EXPECT_EXIT(numopt(2, 1, 10), ::testing::ExitedWithCode(2),
                "kxserver: " + where + ":7: NUM: value 50 is out of range 1 to 10");
}

TEST_F(Block, PortGivenOnTheCommandLineOverridesEntry6OfTheModulesFile) {
    std::ofstream(dir / "keltntd.mcv") << R"([TNTKEY]
no = 1
value = ""
[TNTSUR]
no = 2
value = 0
[TNTTFC]
no = 3
value = 0
[TNTONL]
no = 5
value = true
[TNTPRT]
no = 6
value = 2323
[TNTREJ]
no = 7
value = false
[TNTMAX]
no = 8
value = 4
[TNTAUD]
no = 9
value = false
[TNTNSG]
no = 11
value = "%s"
[TNTAYT]
no = 12
value = "yes"
[TNTSFL]
no = 13
value = "%u"
[TNTRJ1]
no = 14
value = "%d"
[TNTRJ3]
no = 15
value = "%d"
[TNTRJX]
no = 16
value = "%d"
[TNTDIS]
no = 17
value = "off"
[TNTFUL]
no = 18
value = "%d"
[TNTNKY]
no = 19
value = "no"
)";
    core::regkeltntd();
    opnmsg("keltntd.mcv");
    EXPECT_EQ(numopt(6, 1, 32767), 2323);
    // The block is already open, so the override takes effect at the read and not at loading.
    core::setportoverride(4000);
    EXPECT_EQ(numopt(6, 1, 32767), 4000);
    EXPECT_EQ(numopt(8, 0, 250), 4); // only entry 6
    core::setportoverride(0);
    // 0 is taken although the range starts at 1, while 40000 below is still held to the upper
    // bound.
    EXPECT_EQ(numopt(6, 1, 32767), 0); // any free port
    core::setportoverride(40000);
    EXPECT_EXIT(numopt(6, 1, 32767), ::testing::ExitedWithCode(2),
                "--port: TNTPRT: value 40000 is out of range 1 to 32767");
    // Takes the override away for the tests that follow; 0 would not do, being an override itself.
    core::setportoverride(-1);
}

TEST_F(Block, MissingFileInTheDirectoryStopsStartUp) {
    core::regkeltntd();
    std::string where = (dir / "keltntd.mcv").string();
    // SetUp wrote only t.mcv, so with a directory set, a file missing from it is an error and no
    // default is used in its place.
    EXPECT_EXIT(opnmsg("keltntd.mcv"), ::testing::ExitedWithCode(2),
                "kxserver: " + where + ": cannot read: No such file or directory");
}

TEST(Settings, DefaultFileLoadsAndFaultsNameTheirLine) {
    core::setconfdir("");
    std::string text, err;
    ASSERT_TRUE(core::readconf("kxserver.toml", text, err)) << err;
    kx::Settings s;
    core::Limits l;
    ASSERT_EQ(core::loadsettings(text, "kxserver.toml", s, l), "");
    EXPECT_EQ(s.channels, 64);
    EXPECT_EQ(l.max_calls_per_addr, 8);

    const std::pair<std::string, std::string> bad[] = {
        {"channels = 8\ncolour = 1\n", "k.toml:2: colour: unknown setting"},
        {"channels = 0\n", "k.toml:1: channels: value 0 is out of range 1 to 1024"},
        {"inbuf_size = 65536\n", "k.toml:1: inbuf_size: value 65536 is out of range 256 to 65535"},
        {"outq_limit = \"big\"\n", "k.toml:1: outq_limit: value must be a whole number"},
        {"bind = \"localhost\"\n", "k.toml:1: bind: \"localhost\" is not an IPv4 address"},
        {"bind = 127\n", "k.toml:1: bind: value must be a text in quotes"},
        {"channels = 4\nmonitor = 4\n", "k.toml:2: monitor: value 4 is out of range -1 to 3"},
    };
    // Each row starts from fresh Settings and Limits, so no value carries over. The last row's
    // range depends on another setting: with 4 channels, monitor may be at most 3.
    for (auto &[t, msg] : bad) {
        kx::Settings s2;
        core::Limits l2;
        EXPECT_EQ(core::loadsettings(t, "k.toml", s2, l2), msg) << t;
    }
}

} // namespace
