// Message blocks: message files in TOML, one table per entry with its number and
// value, checked against the schema each file's owner registers, and the
// block routines the module reads its settings and texts through.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include <toml++/toml.h>

#include "host/core/core.h"

// Loads TOML message files into blocks of numbered entries and hands out settings and texts from
// them. A schema must be registered for a file first; opnmsg then reads it, loadmcv checks it, and
// the block becomes the current one, which numopt, lngopt, ynopt and getasc read. setmbk and
// rstmbk move that selection over a small stack. A reload takes two steps: mcvreload loads and
// checks without touching open blocks, then mcvswap updates them. Handles are plain pointers to
// blocks that are not freed while the program runs.
struct mcvblk {
    std::string file;  // the name opnmsg was given
    std::string shown; // the name messages use
    std::vector<core::Ent> ents;
    bool closed = false;
};

namespace {

// Keyed by the file name given to opnmsg. Map nodes do not move, so a pointer from schemafor stays
// good when other files are registered.
std::map<std::string, core::Schema> schemas;
// Held by pointer so that growth of the vector leaves each block where it is; a mcvhdl is that
// bare address. A closed block stays here too.
std::vector<std::unique_ptr<mcvblk>> blocks;
// Starts at 1, so a keeper of formatted text whose own count starts at 0 finds it stale at the
// first comparison.
uint64_t generation = 1; // see kx::textgen
mcvhdl cur;
// Earlier selections, for rstmbk.  Admission selects the module's block on
// every call and never restores, so the stack is bounded: when it is full the
// oldest selection is forgotten.
const int MBKDEPTH = 16;
mcvhdl stack[MBKDEPTH];
// Selections held in stack, 0 to MBKDEPTH; the next one goes to stack[depth].
int depth;
mcvhdl hostmbk;
// Port that replaces entry 6 of the module's block; negative means no override, while 0 is a real
// value.
int portover = -1;

const char keltntd[] = "keltntd.mcv";

// The module's numbered entries; entries 4 and 10 do not exist.
const kx::Entry keltntdents[] = {
    {1, "TNTKEY", 'k', "", 0, 0},
    {2, "TNTSUR", 'n', "", -32767, 32767},
    {3, "TNTTFC", 'l', "", -2000000000, 2000000000},
    {5, "TNTONL", 'y', "", 0, 1},
    {6, "TNTPRT", 'n', "", 1, 32767},
    {7, "TNTREJ", 'y', "", 0, 1},
    {8, "TNTMAX", 'n', "", 0, 250},
    {9, "TNTAUD", 'y', "", 0, 1},
    {11, "TNTNSG", 't', "s", 0, 0},
    {12, "TNTAYT", 't', "", 0, 0},
    {13, "TNTSFL", 't', "u", 0, 0},
    {14, "TNTRJ1", 't', "d", 0, 0},
    {15, "TNTRJ3", 't', "d", 0, 0},
    {16, "TNTRJX", 't', "d", 0, 0},
    {17, "TNTDIS", 't', "", 0, 0},
    {18, "TNTFUL", 't', "d", 0, 0},
    {19, "TNTNKY", 't', "", 0, 0},
};

// Conversion letters as an error message shows them: "su" becomes "%s %u" within quotes, and an
// empty list becomes the word none.
std::string show(const std::string &letters) {
    if (letters.empty()) return "none";
    std::string s = "\"";
    for (size_t i = 0; i < letters.size(); i++) {
        if (i) s += ' ';
        s += '%';
        s += letters[i];
    }
    return s + "\"";
}

// A table header on a line of its own: "[NAME]".
bool header(const std::string &line, std::string &name) {
    size_t a = line.find_first_not_of(" \t");
    // A "[[" line opens an array of tables, which is not an entry.
    if (a == std::string::npos || line[a] != '[' || line.compare(a, 2, "[[") == 0) return false;
    size_t b = line.find(']', a);
    if (b == std::string::npos) return false;
    name = line.substr(a + 1, b - a - 1);
    // For a name of blanks alone the search gives npos and everything is erased; the next line
    // then adds 1 to npos, which wraps to 0, and erases from the start of an empty string.
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    return true;
}

// The table headers of a TOML text with their lines, found before parsing so
// that a syntax error can be told with its entry.  A "[NAME]" line inside a
// multi-line string is text, not a header: strings and comments are followed
// as TOML has them.
std::vector<std::pair<int, std::string>> headers(std::string_view text) {
    // The string state carries over from line to line; only the two multi-line states survive a
    // line end.
    enum { code, basic, literal, mlbasic, mlliteral } st = code;
    std::vector<std::pair<int, std::string>> heads;
    std::string line, name;
    int ln = 0;
    size_t pos = 0;
    // With <= the piece after the last line end is looked at as well, even when it is empty; pos
    // then becomes size + 1 and the loop ends.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view l = text.substr(pos, nl - pos);
        ln++;
        line.assign(l);
        // Tested before the line's characters are followed, so st still tells whether the line
        // begins inside a multi-line string.
        if (st == code && header(line, name)) heads.emplace_back(ln, name);
        for (size_t i = 0; i < l.size(); i++) {
            char c = l[i];
            // Three equal quotes open or close a multi-line string. An empty string "" has only
            // two, so it opens at the first and closes at the second.
            bool three = (c == '"' || c == '\'') && l.substr(i, 3) == std::string(3, c);
            switch (st) {
            case code:
                if (c == '#')
                    i = l.size();
                else if (c == '"')
                    st = three ? mlbasic : basic;
                else if (c == '\'')
                    st = three ? mlliteral : literal;
                // Steps over the other two opening quotes, which would otherwise be taken as the
                // string's content or its end.
                if (three) i += 2;
                break;
            case basic:
                if (c == '\\')
                    i++;
                else if (c == '"')
                    st = code;
                break;
            case literal:
                if (c == '\'') st = code;
                break;
            case mlbasic:
                if (c == '\\')
                    i++;
                else if (c == '"' && three) {
                    st = code;
                    i += 2;
                }
                break;
            case mlliteral:
                if (c == '\'' && three) {
                    st = code;
                    i += 2;
                }
                break;
            }
        }
        // A single-line string ends with its line (unterminated: TOML's error).
        if (st == basic || st == literal) st = code;
        pos = nl + 1;
    }
    return heads;
}

// Key names: one word of letters, digits, '-' or '_', as users' keys are
// written; empty when no key is needed.
bool keyname(const std::string &s) {
    if (s.size() > 31) return false;
    for (char c : s)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

// Line ends of texts leave as CR LF.
std::string crlf(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A line feed that already follows a CR gets no second one: "a\nb" becomes "a\r\nb", and
        // "a\r\nb" stays as it is.
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
        out += s[i];
    }
    return out;
}

int lineof(const toml::node &n) {
    return static_cast<int>(n.source().begin.line);
}

// Finds entry no of the current block and checks its kind with fits; what is the wording for the
// error. core::fatal returns once the host is running, so callers must be ready for nullptr and
// supply a value of their own.
const core::Ent *lookup(int no, const char *what, bool (*fits)(char)) {
    if (!cur) {
        core::fatal(std::string(what) + ": no message block is selected");
        return nullptr;
    }
    if (no < 0 || static_cast<size_t>(no) >= cur->ents.size() || !cur->ents[no].present) {
        core::fatal(cur->shown + ": entry " + std::to_string(no) + ": no such entry");
        return nullptr;
    }
    const core::Ent &e = cur->ents[no];
    if (!fits(e.kind)) {
        core::fatal(cur->shown + ":" + std::to_string(e.line) + ": " + e.name + ": not " + what);
        return nullptr;
    }
    return &e;
}

bool isnum(char k) {
    return k == 'n' || k == 'l';
}
bool isyn(char k) {
    return k == 'y';
}
bool istext(char k) {
    return k == 't' || k == 'k';
}

// A number setting, within the bounds the reader asks for: a value outside
// them stops start-up, naming where it is written.
int64_t ranged(int no, int64_t min, int64_t max) {
    // The override is taken before the entry is looked up, so the value in the file is not
    // consulted at all, not even for its range.
    if (portover >= 0 && no == 6 && cur && cur->file == keltntd) {
        // --port 0 asks for any free port; the service shows the one it gets.
        if (portover == 0 || (portover >= min && portover <= max)) return portover;
        core::fatal("--port: TNTPRT: value " + std::to_string(portover) + " is out of range " +
                    std::to_string(min) + " to " + std::to_string(max));
        return min;
    }
    const core::Ent *e = lookup(no, "a number", isnum);
    if (!e) return min;
    if (e->num < min || e->num > max) {
        core::fatal(cur->shown + ":" + std::to_string(e->line) + ": " + e->name + ": value " +
                    std::to_string(e->num) + " is out of range " + std::to_string(min) + " to " +
                    std::to_string(max));
        // Reached only while the host runs, when core::fatal merely logs. The caller still gets a
        // value within its bounds: 300 asked for with 1 to 250 gives 250.
        return std::clamp(e->num, min, max);
    }
    return e->num;
}

// A width or precision is at most the size of the largest destination: more
// can never show, and the C library still spends time on every byte of it.
const size_t FMTMAX = PRFSIZ - 1;

// Skips the digits at text[i]; false when their number is above FMTMAX.
bool digits(const std::string &text, size_t &i) {
    size_t v = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); i++) {
        v = v * 10 + static_cast<size_t>(text[i] - '0');
        // Stopping at the first excess also keeps v from overflowing on a long run of digits.
        if (v > FMTMAX) return false;
    }
    return true;
}

} // namespace

namespace core {

// Walks the text as printf would and gathers the letter of each conversion, then compares them
// with want; returns the fault, or an empty string when they agree. "%-5s has %u%%" gathers "su".
// The comparison is by exact letter and order, so "%i" does not pass where "d" is wanted.
std::string checkfmt(const std::string &text, const std::string &want) {
    std::string got;
    const std::string toowide =
        "text has a width or precision above " + std::to_string(FMTMAX) + ", which is not allowed";
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') continue;
        // "%%" prints a percent sign and takes no argument. A '%' that is the last character falls
        // through to the "ends inside a conversion" error.
        if (++i < text.size() && text[i] == '%') continue;
        while (i < text.size() && strchr("-+ #0", text[i]))
            i++;
        if (!digits(text, i)) return toowide;
        if (i < text.size() && text[i] == '.') {
            i++;
            if (!digits(text, i)) return toowide;
        }
        if (i >= text.size()) return "text ends inside a conversion";
        char c = text[i];
        // A "*" would take an int argument of its own, which the list of letters could not show.
        if (c == '*') return "text has a width or precision \"*\", which is not allowed";
        // A length modifier changes the type printf fetches, so the letter alone would no longer
        // describe the argument.
        if (strchr("hlLqjzt", c))
            return std::string("text has a length modifier \"") + c + "\", which is not allowed";
        // "%n" writes through a pointer argument instead of printing.
        if (c == 'n') return "text has \"%n\", which is not allowed";
        if (!strchr("diouxXcs", c))
            return std::string("text has a conversion \"%") + c + "\", which is not allowed";
        got += c;
    }
    if (got != want) return "text has conversions " + show(got) + "; it must have " + show(want);
    return "";
}

// Fills out, indexed by entry number, and returns an empty string, or returns the first fault with
// file, line and entry. After a fault out may be partly filled and must not be used.
std::string loadmcv(std::string_view text, const std::string &file, const Schema &sc,
                    std::vector<Ent> &out) {
    // Table headers by line: duplicates are told as such, and a syntax error
    // is told with the entry it falls in.
    std::vector<std::pair<int, std::string>> heads = headers(text);
    auto dup = [&](int upto) -> std::string {
        for (size_t i = 0; i < heads.size(); i++)
            for (size_t j = 0; j < i; j++)
                if (heads[i].second == heads[j].second && heads[i].first <= upto)
                    return file + ":" + std::to_string(heads[i].first) + ": " + heads[i].second +
                           ": duplicate entry (first at line " + std::to_string(heads[j].first) +
                           ")";
        return "";
    };
    toml::table tbl;
    try {
        tbl = toml::parse(text, file);
    } catch (const toml::parse_error &e) {
        int ln = static_cast<int>(e.source().begin.line);
        // A repeated table is itself a parse error, so it is looked for first to give the clearer
        // message. Repeats below the failing line are left out, as they are not what stopped the
        // parser.
        std::string d = dup(ln);
        if (!d.empty()) return d;
        std::string in;
        // Headers come in line order, so the last one at or above the error wins.
        for (auto &[hl, hn] : heads)
            if (hl <= ln) in = hn + ": ";
        return file + ":" + std::to_string(ln) + ": " + in + std::string(e.description());
    }
    // A bound beyond any line number, so the whole file is searched.
    std::string d = dup(1 << 30);
    if (!d.empty()) return d;

    int maxno = 0;
    for (const kx::Entry &e : sc.entries)
        maxno = std::max(maxno, e.no);
    // One slot for each number from 0 to the highest. The module's schema ends at 19, which gives
    // 20 slots; 0, 4 and 10 stay not present, and readers refuse them.
    out.assign(static_cast<size_t>(maxno) + 1, Ent{});

    std::vector<std::pair<int, std::string>> order;
    for (auto &&[k, n] : tbl)
        order.emplace_back(lineof(n), std::string(k.str()));
    // The table is walked by key, not by position; sorting by line makes the fault reported the
    // topmost one in the file.
    std::sort(order.begin(), order.end());
    for (auto &[hl, name] : order) {
        const toml::node &n = *tbl.get(name);
        std::string where = file + ":" + std::to_string(hl) + ": " + name + ": ";
        const toml::table *t = n.as_table();
        if (!t) return where + "not an entry: an entry is a table [" + name + "] with no and value";
        const kx::Entry *se = nullptr;
        for (const kx::Entry &e : sc.entries)
            if (name == e.name) se = &e;
        if (!se) return where + "unknown entry";
        for (auto &&[k, v] : *t)
            if (k != "no" && k != "value")
                return file + ":" + std::to_string(lineof(v)) + ": " + name + ": unknown key \"" +
                       std::string(k.str()) + "\"";
        const toml::node *no = t->get("no");
        if (!no) return where + "no number (no = " + std::to_string(se->no) + ")";
        const toml::node *val = t->get("value");
        if (!val) return where + "no value";
        std::string atno = file + ":" + std::to_string(lineof(*no)) + ": " + name + ": ";
        std::string atval = file + ":" + std::to_string(lineof(*val)) + ": " + name + ": ";
        // value_exact does not convert, so 6.0 or "6" is refused where 6 is meant.
        auto num = no->value_exact<int64_t>();
        if (!num) return atno + "number must be a whole number";
        // The name picks the schema entry and the number must agree with it, so a mistyped number
        // cannot put a value into another entry's slot.
        if (*num != se->no)
            return atno + "number " + std::to_string(*num) + " does not match the entry (" + name +
                   " is no. " + std::to_string(se->no) + ")";
        Ent e;
        e.present = true;
        e.no = se->no;
        e.name = se->name;
        e.kind = se->kind;
        // The value's line, not the header's: later range errors point at what has to be edited.
        e.line = lineof(*val);
        switch (se->kind) {
        case 'y': {
            auto b = val->value_exact<bool>();
            if (!b) return atval + "value must be true (yes) or false (no)";
            e.num = *b ? 1 : 0;
            break;
        }
        case 'n':
        case 'l': {
            auto v = val->value_exact<int64_t>();
            if (!v) return atval + "value must be a whole number";
            if (*v < se->min || *v > se->max)
                return atval + "value " + std::to_string(*v) + " is out of range " +
                       std::to_string(se->min) + " to " + std::to_string(se->max);
            e.num = *v;
            break;
        }
        case 'k': {
            auto v = val->value_exact<std::string>();
            if (!v) return atval + "value must be a key name in quotes";
            if (!keyname(*v))
                return atval + "\"" + *v + "\" is not a key name (letters, digits, - or _)";
            e.text = *v;
            break;
        }
        default: {
            auto v = val->value_exact<std::string>();
            if (!v) return atval + "value must be a text in quotes";
            // Texts are handed out as C strings, which would end at the NUL.
            if (v->find('\0') != std::string::npos) return atval + "text holds a NUL byte";
            std::string f = checkfmt(*v, se->args ? se->args : "");
            if (!f.empty()) return atval + f;
            // Line ends are expanded before the length is checked, so the added CRs count towards
            // the limit.
            e.text = crlf(*v);
            if (e.text.size() >= PRFSIZ)
                return atval + "text is longer than " + std::to_string(PRFSIZ - 1) + " bytes";
            // stpans hands a text on as a format without its escape
            // sequences, which can join a lone '%' to the letter after them:
            // that form must take the same arguments.
            std::string plain(e.text.size() + 1, '\0');
            plain.resize(stripansi(e.text.c_str(), plain.data(), plain.size()));
            f = checkfmt(plain, se->args ? se->args : "");
            if (!f.empty()) return atval + "without its escape sequences, " + f;
            break;
        }
        }
        out[static_cast<size_t>(se->no)] = std::move(e);
    }
    // Entries in the file were matched one by one above; this finds those the schema has and the
    // file lacks.
    for (const kx::Entry &e : sc.entries)
        if (!out[static_cast<size_t>(e.no)].present)
            return file + ": " + e.name + ": entry missing (no. " + std::to_string(e.no) + ")";
    return "";
}

const Schema *schemafor(const std::string &file) {
    auto it = schemas.find(file);
    return it == schemas.end() ? nullptr : &it->second;
}

void setportoverride(int port) {
    portover = port;
}

void regkeltntd() {
    kx::schema(keltntd, keltntdents, std::size(keltntdents));
}

// Moves the generation on as well, because texts formatted from the previous host block no longer
// hold.
void sethostblk(mcvhdl blk) {
    generation++;
    hostmbk = blk;
}

// Only reads and checks: open blocks keep their entries whatever the outcome. On an empty result,
// out is ready for mcvswap.
std::string mcvreload(const std::string &file, std::vector<Ent> &out) {
    const Schema *sc = schemafor(file);
    if (!sc) return confname(file) + ": no schema is registered for this message file";
    std::string text, err;
    if (!readconf(file, text, err)) return err;
    return loadmcv(text, confname(file), *sc, out);
}

// Puts reloaded entries into every open block of the file and lists what differs, as file, tab and
// entry name. With fixed set, numbers and yes/no settings keep their old value and go to restart,
// while texts and key names change at once. Pointers got earlier from text or getasc may dangle
// afterwards and must be fetched again.
void mcvswap(const std::string &file, std::vector<Ent> &loaded, bool fixed,
             std::vector<std::string> &changed, std::vector<std::string> &restart) {
    const mcvblk *first = nullptr;
    // The sizes must match because entries are compared slot by slot; a block whose load failed
    // has none and is passed over. The first match stands for all of them.
    for (const auto &b : blocks)
        if (b->file == file && b->ents.size() == loaded.size()) {
            first = b.get();
            break;
        }
    if (!first) return;
    std::vector<Ent> next = loaded;
    for (size_t i = 0; i < next.size(); i++) {
        const Ent &was = first->ents[i];
        Ent &now = next[i];
        if (!now.present || (was.num == now.num && was.text == now.text)) continue;
        if (fixed && (isnum(now.kind) || isyn(now.kind))) {
            restart.push_back(file + "\t" + now.name);
            // Restores the running value in the new set, so the setting is reported again at each
            // reload until a restart takes it up.
            now.num = was.num;
        } else {
            changed.push_back(file + "\t" + now.name);
        }
    }
    for (const auto &b : blocks)
        if (b->file == file && b->ents.size() == next.size()) b->ents = next;
    generation++;
}

// Reads a number, or a yes/no as 1 or 0, without touching the selection or raising an error. Only
// the first block opened from the file is asked; anything that does not fit gives fallback.
int64_t mcvnumber(const std::string &file, int entry, int64_t fallback) {
    for (const auto &b : blocks) {
        if (b->file != file) continue;
        if (entry < 0 || static_cast<size_t>(entry) >= b->ents.size()) return fallback;
        const Ent &e = b->ents[static_cast<size_t>(entry)];
        return e.present && (isnum(e.kind) || isyn(e.kind)) ? e.num : fallback;
    }
    return fallback;
}

// Forgets the selection, the stack and the host block, but frees no block.
void resetblocks() {
    generation++;
    cur = nullptr;
    depth = 0;
    hostmbk = nullptr;
}

} // namespace core

namespace kx {

// Registering a file again replaces its earlier schema. Names and argument lists are copied, so
// the caller's strings need not outlive the call.
void schema(const char *file, const Entry *entries, size_t n) {
    core::Schema &sc = schemas[file];
    sc.entries.assign(entries, entries + n);
    sc.names.resize(n);
    sc.args.resize(n);
    for (size_t i = 0; i < n; i++) {
        sc.names[i] = entries[i].name ? entries[i].name : "";
        sc.args[i] = entries[i].args ? entries[i].args : "";
    }
    // Points the entries at the schema's own copies. These pointers lead into the same Schema
    // object, so a copy of it would still refer to the strings of the first.
    for (size_t i = 0; i < n; i++) {
        sc.entries[i].name = sc.names[i].c_str();
        sc.entries[i].args = sc.args[i].c_str();
    }
}

mcvhdl hostblk() {
    return hostmbk;
}

uint64_t textgen() {
    return generation;
}

// Unlike getasc, a wrong block, number or kind gives an empty string with no error.
const char *text(mcvhdl blk, int entry) {
    if (!blk || entry < 0 || static_cast<size_t>(entry) >= blk->ents.size()) return "";
    const core::Ent &e = blk->ents[static_cast<size_t>(entry)];
    return e.present && istext(e.kind) ? e.text.c_str() : "";
}

} // namespace kx

mcvhdl opnmsg(const char *name) {
    auto blk = std::make_unique<mcvblk>();
    blk->file = name ? name : "";
    blk->shown = core::confname(blk->file);
    const core::Schema *sc = core::schemafor(blk->file);
    std::string text, err;
    if (!sc)
        err = blk->shown + ": no schema is registered for this message file";
    else if (core::readconf(blk->file, text, err))
        err = core::loadmcv(text, blk->shown, *sc, blk->ents);
    if (!err.empty()) {
        core::fatal(err);
        // Matters when core::fatal returns: a half-loaded block is emptied, so each later lookup
        // in it fails instead of giving part of the file.
        blk->ents.clear();
    }
    // The address is taken before ownership moves into blocks; the block itself does not move.
    mcvhdl h = blk.get();
    blocks.push_back(std::move(blk));
    generation++;
    setmbk(h);
    return h;
}

void setmbk(mcvhdl blk) {
    if (depth == MBKDEPTH) {
        // With 16 selections held, slots 1 to 15 move down to 0 to 14, depth drops to 15, and the
        // current block goes into slot 15.
        memmove(stack, stack + 1, sizeof stack[0] * (MBKDEPTH - 1));
        depth--;
    }
    stack[depth++] = cur;
    cur = blk;
}

void rstmbk(void) {
    // With nothing on the stack the current selection stays.
    if (depth > 0) cur = stack[--depth];
}

void clsmsg(mcvhdl blk) {
    if (!blk) return;
    blk->closed = true;
    // Closing the current block goes back to the selection before it. The block stays allocated,
    // so a handle to it further down the stack is still a valid pointer.
    if (cur == blk) rstmbk();
}

// 1 for yes and 0 for no; also 0 when the lookup fails while the host runs.
int ynopt(int entry) {
    const core::Ent *e = lookup(entry, "a yes/no setting", isyn);
    return e ? static_cast<int>(e->num) : 0;
}

int numopt(int entry, int min, int max) {
    return static_cast<int>(ranged(entry, min, max));
}

int32_t lngopt(int entry, int32_t min, int32_t max) {
    return static_cast<int32_t>(ranged(entry, min, max));
}

// Gives the block's own string, not a copy: it must not be written to, and it holds only until a
// reload swaps the entries. A failed lookup gives a shared empty string rather than null.
char *getasc(int entry) {
    static char none[1];
    const core::Ent *e = lookup(entry, "a text", istext);
    return e ? const_cast<char *>(e->text.c_str()) : none;
}
