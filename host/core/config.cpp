// Where kxserver's configuration comes from (a directory given with --config,
// or the default files built into the binary) and the host settings of
// kxserver.toml, each checked against its range.
#include <algorithm>
#include <cctype>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <toml++/toml.h>

#include "host/core/core.h"

// Keeps the running configuration in three file-level objects that the accessors below hand out by
// reference. Text comes in by name, from a directory or from the table built into the binary, and
// is parsed into a Settings and a Limits that the caller supplies, stopping at the first fault
// with a message as the result. A reload parses into fresh objects first and touches the running
// ones only when the settings and both message files have been read without error. It then
// compares the new text with the remembered one, key by key, to decide what is copied now and what
// waits for a restart. The directory has to be set before the first read, and the loaded text
// handed over before the first reload.
static kx::Settings theset;
static core::Limits thelim;
static std::string thedir;

// The reference is to the running object itself, so a caller that keeps it sees values change
// after a reload, while a value copied out of it stays as it was.
const kx::Settings &kx::settings() {
    return theset;
}

namespace core {

const Limits &limits() {
    return thelim;
}
// Gives write access to the same object that kx::settings() shows read-only; a change made through
// it is visible to readers at once and passes none of the range checks in loadsettings.
kx::Settings &mutsettings() {
    return theset;
}
Limits &mutlimits() {
    return thelim;
}

// An empty string selects the built-in files. The choice is looked up again at each read, so
// changing it later also changes where the next reload reads from.
void setconfdir(const std::string &dir) {
    thedir = dir;
}
const std::string &confdir() {
    return thedir;
}

// Configuration names are plain file names: nothing a module or a text asks
// for can reach outside the configuration directory.
static bool plainname(const std::string &name) {
    // The name is later pasted behind the directory and a slash, so a slash anywhere in it is
    // refused, as are the two special directory names. Dots inside a longer name, as in "a..b",
    // are allowed.
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The result points into the embedded table itself, so nobody frees it; nullptr means that no
// entry has exactly this name.
static const EmbeddedFile *builtin(const std::string &name) {
    for (size_t i = 0; i < nembedded; i++)
        if (name == embedded[i].name) return &embedded[i];
    return nullptr;
}

// Does not check the name: readconf and hasconf run plainname first. Without a directory it gives
// the bare name, which then serves only to label messages.
std::string confname(const std::string &name) {
    return thedir.empty() ? name : thedir + "/" + name;
}

// On failure err holds a complete message and text is left as it was; on success text is replaced
// as a whole and err is not touched.
bool readconf(const std::string &name, std::string &text, std::string &err) {
    if (!plainname(name)) {
        err = name + ": not a configuration file name";
        return false;
    }
    if (thedir.empty()) {
        const EmbeddedFile *f = builtin(name);
        if (!f) {
            err = name + ": not among the built-in configuration files";
            return false;
        }
        // The size comes from the table entry, so the data needs no terminating zero and may
        // contain zero bytes.
        text.assign(reinterpret_cast<const char *>(f->data), f->size);
        return true;
    }
    std::string path = confname(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = path + ": cannot read: " + strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    return true;
}

bool hasconf(const std::string &name) {
    if (!plainname(name)) return false;
    if (thedir.empty()) return builtin(name) != nullptr;
    struct stat st;
    // A directory or a device of that name does not count as a configuration file; stat follows
    // symbolic links, so a link to a regular file does.
    return stat(confname(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Builds the prefix of a message from the place where the parser found the node, for example
// "kxserver.toml:12: ".
std::string at(const std::string &file, const toml::node &n) {
    return file + ":" + std::to_string(n.source().begin.line) + ": ";
}

std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
        size_t end = text.find_first_of(" \t", at);
        // For "a  b" the first round cuts one character at 0 and the second one character at 3;
        // the last word has no blank after it, so it runs to the end of the text.
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        // After the last word this is npos, and a search that starts at npos finds nothing, which
        // ends the loop.
        at = end;
    }
    return out;
}

// Blank-separated IPv4 addresses and blocks ("10.0.0.0/8"); false with the
// first bad one in bad.
bool blocks(const std::string &text, std::vector<std::pair<uint32_t, uint32_t>> &out,
            std::string &bad) {
    // The list is rebuilt from nothing; when a word is bad, out keeps the blocks that came before
    // it, so a caller must not use it after false.
    out.clear();
    for (const std::string &w : words(text)) {
        size_t slash = w.find('/');
        std::string addr = w.substr(0, slash);
        int bits = 32;
        if (slash != std::string::npos) {
            std::string len = w.substr(slash + 1);
            if (len.empty() || len.size() > 2 ||
                len.find_first_not_of("0123456789") != std::string::npos ||
                (bits = std::stoi(len)) > 32) {
                bad = w;
                return false;
            }
        }
        in_addr a;
        if (inet_pton(AF_INET, addr.c_str(), &a) != 1) {
            bad = w;
            return false;
        }
        // Shifting a 32-bit value by 32 is undefined, so a prefix of 0 gets its zero mask
        // separately. A prefix of 8 gives 0xFF000000, turned to network order to match s_addr.
        uint32_t mask = bits == 0 ? 0 : htonl(~uint32_t(0) << (32 - bits));
        out.emplace_back(a.s_addr & mask, mask);
    }
    return true;
}

// The first word of blank-separated networks ("a.b.c.d" or "a.b.c.d/N",
// host bits clear) that is not one; "" when all are.
std::string badnet(const std::string &text) {
    size_t i = 0;
    while ((i = text.find_first_not_of(" \t", i)) != std::string::npos) {
        size_t e = text.find_first_of(" \t", i);
        std::string w = text.substr(i, e == std::string::npos ? e : e - i);
        // Moves on before the word is examined; at the last word it goes to the end of the text,
        // where the next search finds nothing.
        i = e == std::string::npos ? text.size() : e;
        size_t sl = w.find('/');
        // An address without a slash is a block of one host, so no bit of it can count as a host
        // bit below.
        std::string p = sl == std::string::npos ? "32" : w.substr(sl + 1);
        in_addr a;
        if (p.empty() || p.size() > 2 || p.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(p) > 32 || inet_pton(AF_INET, w.substr(0, sl).c_str(), &a) != 1)
            return w;
        int n = std::stoi(p);
        uint32_t host = n >= 32 ? 0 : 0xFFFFFFFFu >> n;
        if (ntohl(a.s_addr) & host) return w;
    }
    return "";
}

} // namespace

// Returns "" on success, otherwise the message for the first fault. Values are written into s and
// l as the keys are met, so after an error they hold a mixture; reload passes fresh objects for
// that reason. A key that the text leaves out keeps whatever the caller had in s or l.
std::string loadsettings(std::string_view text, const std::string &file, kx::Settings &s,
                         Limits &l) {
    toml::table tbl;
    try {
        tbl = toml::parse(text, file);
    } catch (const toml::parse_error &e) {
        return file + ":" + std::to_string(e.source().begin.line) + ": " +
               std::string(e.description());
    }
    // Both bounds are inclusive and are tested on the 64-bit value before set narrows it. A
    // maximum for a setting stored as int must therefore itself fit in an int.
    struct NumKey {
        const char *key;
        int64_t min, max;
        void (*set)(kx::Settings &, Limits &, int64_t);
    };
    static const NumKey nums[] = {
        {"channels", 1, 1024, [](kx::Settings &s, Limits &, int64_t v) { s.channels = int(v); }},
        {"monitor", -1, 1023, [](kx::Settings &s, Limits &, int64_t v) { s.monitor = int(v); }},
        {"credits_per_minute", 0, 1000000,
         [](kx::Settings &s, Limits &, int64_t v) { s.credits_per_minute = int(v); }},
        {"charge_interval", 1, 3600,
         [](kx::Settings &s, Limits &, int64_t v) { s.charge_interval = int(v); }},
        {"new_credits", 0, 2000000000,
         [](kx::Settings &s, Limits &, int64_t v) { s.new_credits = int(v); }},
        {"logon_timeout", 10, 86400,
         [](kx::Settings &s, Limits &, int64_t v) { s.logon_timeout = int(v); }},
        {"idle_timeout", 60, 604800,
         [](kx::Settings &s, Limits &, int64_t v) { s.idle_timeout = int(v); }},
        {"outq_limit", 1024, 16777216,
         [](kx::Settings &s, Limits &, int64_t v) { s.outq_limit = size_t(v); }},
        {"inbuf_size", 256, 65535,
         [](kx::Settings &s, Limits &, int64_t v) { s.inbuf_size = size_t(v); }},
        {"logon_attempts", 1, 100,
         [](kx::Settings &s, Limits &, int64_t v) { s.logon_attempts = int(v); }},
        {"line_limit", 20, 1000,
         [](kx::Settings &s, Limits &, int64_t v) { s.line_limit = int(v); }},
        {"guess_limit", 0, 1000,
         [](kx::Settings &s, Limits &, int64_t v) { s.guess_limit = int(v); }},
        {"guess_window", 10, 86400,
         [](kx::Settings &s, Limits &, int64_t v) { s.guess_window = int(v); }},
        {"guess_block", 10, 604800,
         [](kx::Settings &s, Limits &, int64_t v) { s.guess_block = int(v); }},
        {"prelogon_share", 0, 100,
         [](kx::Settings &s, Limits &, int64_t v) { s.prelogon_share = int(v); }},
        {"prelogon_per_addr", 0, 1024,
         [](kx::Settings &s, Limits &, int64_t v) { s.prelogon_per_addr = int(v); }},
        {"prelogon_per_net", 0, 1024,
         [](kx::Settings &s, Limits &, int64_t v) { s.prelogon_per_net = int(v); }},
        {"net_prefix", 8, 32, [](kx::Settings &s, Limits &, int64_t v) { s.net_prefix = int(v); }},
        {"userid_grace", 0, 3600,
         [](kx::Settings &s, Limits &, int64_t v) { s.userid_grace = int(v); }},
        {"penalty_failed", 0, 3600,
         [](kx::Settings &s, Limits &, int64_t v) { s.penalty_failed = int(v); }},
        {"penalty_nologon", 0, 3600,
         [](kx::Settings &s, Limits &, int64_t v) { s.penalty_nologon = int(v); }},
        {"penalty_refused", 0, 3600,
         [](kx::Settings &s, Limits &, int64_t v) { s.penalty_refused = int(v); }},
        {"penalty_min", 1, 86400,
         [](kx::Settings &s, Limits &, int64_t v) { s.penalty_min = int(v); }},
        {"penalty_max", 1, 604800,
         [](kx::Settings &s, Limits &, int64_t v) { s.penalty_max = int(v); }},
        {"ban_limit", 16, 10000000,
         [](kx::Settings &s, Limits &, int64_t v) { s.ban_limit = int(v); }},
        {"max_calls_per_addr", 0, 1024,
         [](kx::Settings &, Limits &l, int64_t v) { l.max_calls_per_addr = int(v); }},
        {"hangup_drain", 1, 300,
         [](kx::Settings &, Limits &l, int64_t v) { l.hangup_drain = int(v); }},
        {"input_rate", 0, 1073741824,
         [](kx::Settings &, Limits &l, int64_t v) { l.input_rate = int(v); }},
        {"input_burst", 1024, 1073741824,
         [](kx::Settings &, Limits &l, int64_t v) { l.input_burst = int(v); }},
        {"proxy_timeout", 1, 60,
         [](kx::Settings &, Limits &l, int64_t v) { l.proxy_timeout = int(v); }},
        {"tls_port", -1, 65535, [](kx::Settings &, Limits &l, int64_t v) { l.tls_port = int(v); }},
        {"tls_timeout", 1, 300,
         [](kx::Settings &, Limits &l, int64_t v) { l.tls_timeout = int(v); }},
        {"http_port", 0, 65535, [](kx::Settings &s, Limits &, int64_t v) { s.http_port = int(v); }},
    };
    struct TextKey {
        const char *key;
        void (*set)(kx::Settings &, Limits &, const std::string &);
    };
    static const TextKey texts[] = {
        {"bind", [](kx::Settings &s, Limits &, const std::string &v) { s.bind = v; }},
        {"new_keys", [](kx::Settings &s, Limits &, const std::string &v) { s.new_keys = v; }},
        {"reserved_ids",
         [](kx::Settings &s, Limits &, const std::string &v) { s.reserved_ids = v; }},
        {"who_addr_key",
         [](kx::Settings &s, Limits &, const std::string &v) { s.who_addr_key = v; }},
        {"database", [](kx::Settings &s, Limits &, const std::string &v) { s.database = v; }},
        {"host_id", [](kx::Settings &s, Limits &, const std::string &v) { s.host_id = v; }},
        {"tls_cert", [](kx::Settings &, Limits &l, const std::string &v) { l.tls_cert = v; }},
        {"tls_key", [](kx::Settings &, Limits &l, const std::string &v) { l.tls_key = v; }},
        {"http_bind", [](kx::Settings &s, Limits &, const std::string &v) { s.http_bind = v; }},
        {"http_key", [](kx::Settings &s, Limits &, const std::string &v) { s.http_key = v; }},
        {"exempt", [](kx::Settings &s, Limits &, const std::string &v) { s.exempt = v; }},
        {"signup", [](kx::Settings &s, Limits &, const std::string &v) { s.signup = v; }},
        {"console_log", [](kx::Settings &, Limits &l, const std::string &v) { l.console_log = v; }},
        {"audit_log", [](kx::Settings &, Limits &l, const std::string &v) { l.audit_log = v; }},
        {"monitor_log", [](kx::Settings &, Limits &l, const std::string &v) { l.monitor_log = v; }},
        {"proxy_protocol",
         [](kx::Settings &, Limits &l, const std::string &v) { l.proxy_protocol = v; }},
        {"proxy_from", [](kx::Settings &, Limits &, const std::string &) {}}, // parsed below
    };
    // Keys in file order, so that the first fault in the file is the one shown.
    std::vector<std::pair<int, std::string>> order;
    // The table iterates by key name, not by position, so the line is put first in each pair; keys
    // on the same line fall back to name order.
    for (auto &&[k, n] : tbl)
        order.emplace_back(n.source().begin.line, std::string(k.str()));
    std::sort(order.begin(), order.end());
    for (auto &[line, key] : order) {
        const toml::node &n = *tbl.get(key);
        std::string where = at(file, n) + key + ": ";
        bool known = false;
        for (const NumKey &k : nums) {
            if (key != k.key) continue;
            known = true;
            // An exact match converts nothing: 5.0 and "5" are both refused where a whole number
            // is wanted.
            auto v = n.value_exact<int64_t>();
            if (!v) return where + "value must be a whole number";
            if (*v < k.min || *v > k.max)
                return where + "value " + std::to_string(*v) + " is out of range " +
                       std::to_string(k.min) + " to " + std::to_string(k.max);
            k.set(s, l, *v);
        }
        for (const TextKey &k : texts) {
            if (key != k.key) continue;
            known = true;
            auto v = n.value_exact<std::string>();
            if (!v) return where + "value must be a text in quotes";
            k.set(s, l, *v);
        }
        // Only top-level keys are looked at, so a [section] in the file also ends here unless its
        // name is that of a setting, in which case the type test has already refused it.
        if (!known) return where + "unknown setting";
        // An empty host_id is accepted and means that hostid() asks the machine for its name.
        if (key == "host_id" && !s.host_id.empty() && !kx::valid_hostid(s.host_id))
            return where + "\"" + s.host_id +
                   "\" is not a host id (1 to 63 letters, digits, '.', '-' or '_')";
        if (key == "proxy_from") {
            std::string bad;
            // The optional can be dereferenced without a test because the text loop above has
            // already returned for a proxy_from that is not a string. That is also why the key has
            // an entry there with an empty setter.
            if (!blocks(*n.value_exact<std::string>(), l.proxy_from, bad))
                return where + "\"" + bad + "\" is not an IPv4 address or address/prefix";
        }
        if (key == "bind") {
            in_addr a;
            if (inet_pton(AF_INET, s.bind.c_str(), &a) != 1)
                return where + "\"" + s.bind + "\" is not an IPv4 address";
        }
        if (key == "http_bind") {
            in_addr a;
            if (inet_pton(AF_INET, s.http_bind.c_str(), &a) != 1)
                return where + "\"" + s.http_bind + "\" is not an IPv4 address";
        }
        if (key == "exempt") {
            std::string bad = badnet(s.exempt);
            if (!bad.empty())
                return where + "\"" + bad + "\" is not an IPv4 address or block (a.b.c.d/N)";
        }
        if (key == "signup" && s.signup != "open" && s.signup != "closed" &&
            s.signup != "approval")
            return where + "\"" + s.signup + "\" is not open, closed or approval";
    }
    // The checks from here on compare settings with each other, so they wait until every key is
    // in: the file may give them in any order. A proxy_protocol of blanks alone counts as not set.
    if (!words(l.proxy_protocol).empty() && l.proxy_from.empty()) {
        const toml::node *n = tbl.get("proxy_protocol");
        return at(file, *n) + "proxy_protocol: needs proxy_from, the balancers' addresses";
    }
    // Channels count from 0, so with channels = 4 the highest monitor is 3. The key may be missing
    // from the text when channels alone was lowered; the message then carries the file name
    // without a line.
    if (s.monitor >= s.channels) {
        const toml::node *n = tbl.get("monitor");
        return (n ? at(file, *n) : file + ": ") + "monitor: value " + std::to_string(s.monitor) +
               " is out of range -1 to " + std::to_string(s.channels - 1);
    }
    if (l.tls_cert.empty() != l.tls_key.empty()) {
        // Points at the one of the pair that was given, since the missing one has no line to show.
        const toml::node *n = tbl.get(l.tls_cert.empty() ? "tls_key" : "tls_cert");
        return (n ? at(file, *n) : file + ": ") +
               "tls_cert and tls_key: give both, or neither for a self-signed certificate";
    }
    // The status page beyond this machine only to those who log on to it.
    in_addr http{};
    inet_pton(AF_INET, s.http_bind.c_str(), &http);
    if (s.http_port > 0 && (ntohl(http.s_addr) >> 24) != 127 && s.http_key.empty()) {
        const toml::node *n = tbl.get("http_key");
        if (!n) n = tbl.get("http_bind");
        return (n ? at(file, *n) : file + ": ") + "http_key: an http_bind of " + s.http_bind +
               " needs a key to log on with (the figures would be open to the network)";
    }
    // With a receive budget, the burst must let one read fill the whole input buffer.
    if (l.input_rate > 0 && size_t(l.input_burst) < s.inbuf_size) {
        const toml::node *n = tbl.get("input_burst");
        if (!n) n = tbl.get("inbuf_size");
        return (n ? at(file, *n) : file + ": ") + "input_burst: value " +
               std::to_string(l.input_burst) + " is below inbuf_size " +
               std::to_string(s.inbuf_size);
    }
    return "";
}

// Compares whole words without regard to case, and reads the running limits, not a text being
// loaded.
bool proxied(const std::string &name) {
    for (const std::string &w : words(thelim.proxy_protocol))
        if (strcasecmp(w.c_str(), name.c_str()) == 0) return true;
    return false;
}

bool balancer(uint32_t ip) {
    for (const auto &[net, mask] : thelim.proxy_from)
        if ((ip & mask) == net) return true;
    return false;
}

namespace {

std::string loadedtext; // kxserver.toml as the running settings were read from it

// Settings that can change under callers on line: each is read where it is
// used (time-outs at each tick, limits at each call, line or charge, texts
// when shown).  Every other setting takes effect at the next start only.
struct Live {
    // Must be spelled as in the settings file, because reload finds the entry by comparing this
    // text with the key.
    const char *key;
    // The first two arguments are the running objects to write, the last two the newly loaded ones
    // to read.
    void (*copy)(kx::Settings &, Limits &, const kx::Settings &, const Limits &);
};
using S = kx::Settings;
using L = Limits;
// A setting without an entry here is reported as needing a restart and is not copied. Before
// adding one, make sure that its users read it afresh and keep no copy or size derived from it.
const Live live[] = {
    {"logon_timeout", [](S &s, L &, const S &n, const L &) { s.logon_timeout = n.logon_timeout; }},
    {"idle_timeout", [](S &s, L &, const S &n, const L &) { s.idle_timeout = n.idle_timeout; }},
    {"logon_attempts",
     [](S &s, L &, const S &n, const L &) { s.logon_attempts = n.logon_attempts; }},
    {"line_limit", [](S &s, L &, const S &n, const L &) { s.line_limit = n.line_limit; }},
    {"guess_limit", [](S &s, L &, const S &n, const L &) { s.guess_limit = n.guess_limit; }},
    {"guess_window", [](S &s, L &, const S &n, const L &) { s.guess_window = n.guess_window; }},
    {"guess_block", [](S &s, L &, const S &n, const L &) { s.guess_block = n.guess_block; }},
    {"reserved_ids", [](S &s, L &, const S &n, const L &) { s.reserved_ids = n.reserved_ids; }},
    {"who_addr_key", [](S &s, L &, const S &n, const L &) { s.who_addr_key = n.who_addr_key; }},
    {"new_credits", [](S &s, L &, const S &n, const L &) { s.new_credits = n.new_credits; }},
    {"new_keys", [](S &s, L &, const S &n, const L &) { s.new_keys = n.new_keys; }},
    {"credits_per_minute",
     [](S &s, L &, const S &n, const L &) { s.credits_per_minute = n.credits_per_minute; }},
    {"charge_interval",
     [](S &s, L &, const S &n, const L &) { s.charge_interval = n.charge_interval; }},
    {"outq_limit", [](S &s, L &, const S &n, const L &) { s.outq_limit = n.outq_limit; }},
    {"max_calls_per_addr",
     [](S &, L &l, const S &, const L &n) { l.max_calls_per_addr = n.max_calls_per_addr; }},
    {"hangup_drain", [](S &, L &l, const S &, const L &n) { l.hangup_drain = n.hangup_drain; }},
};

// Each setting's value in a text as TOML writes it, the built-in default for
// one the text leaves out; a setting in neither has "".
std::string valueof(const toml::table &t, const toml::table &defaults, const std::string &key) {
    // Comparing the written forms lets numbers and texts share one test. Since a missing key takes
    // its default, deleting a line that only repeated the default, or adding one, is no change.
    const toml::node *n = t.get(key);
    if (!n) n = defaults.get(key);
    if (!n) return "";
    std::ostringstream os;
    n->visit([&](const auto &v) { os << v; });
    return os.str();
}

} // namespace

// Call it with the text that the running settings were loaded from; reload measures its
// differences against this and not against the settings themselves.
void settingsloaded(std::string_view text) {
    loadedtext = text;
}

// Returns "" when the new configuration was taken, or the message of the first fault, in which
// case the running settings and the three lists are as before. Entries are the file name, a tab
// and the key: changed ones are in force, restart ones wait for the next start, and sighup ones
// for that signal.
std::string reload(std::vector<std::string> &changed, std::vector<std::string> &restart,
                   std::vector<std::string> &sighup) {
    const std::string file = "kxserver.toml";
    std::string text, err;
    if (!readconf(file, text, err)) return err;
    // Fresh objects, not copies of the running ones, so a key deleted from the file goes back to
    // its initial value and does not keep the running one.
    kx::Settings ns;
    Limits nl;
    err = loadsettings(text, confname(file), ns, nl);
    if (!err.empty()) return err;
    std::vector<Ent> host, module;
    // Both message files are read into local lists before anything is applied, so a fault in the
    // second also leaves the settings alone.
    for (auto [name, out] : {std::pair{"kxserver.mcv", &host}, std::pair{"keltntd.mcv", &module}}) {
        err = mcvreload(name, *out);
        if (!err.empty()) return err;
    }

    // Everything is good: the settings first, by what differs from the
    // text the running ones came from.
    toml::table was, now, defaults;
    try {
        const EmbeddedFile *f = builtin(file);
        if (f) defaults = toml::parse(std::string_view(reinterpret_cast<const char *>(f->data),
                                                       f->size));
        was = toml::parse(loadedtext);
        now = toml::parse(text);
    } catch (const toml::parse_error &) {
        // Both texts were taken whole before; the built-in one is ours.
    }
    // The union of all three tables is needed: a key that was deleted from the new text appears
    // only in the old one or the defaults, and is still a change to be found.
    std::vector<std::string> keys;
    for (const toml::table *t : {&defaults, &was, &now})
        for (auto &&[k, v] : *t)
            keys.emplace_back(k.str());
    // unique removes only neighbouring duplicates, so the sort has to come first; it also makes
    // the reported keys alphabetical.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // Only settings that are really copied are updated in it. If channels goes from 8 to 16, this
    // text still says 8, so each later reload reports the restart again, and setting it back to 8
    // reports nothing.
    toml::table kept = was; // what the running settings are, as a text
    for (const std::string &k : keys) {
        // The certificate's files are read again by SIGHUP, which keeps
        // what it loaded in the running settings: compared with those.
        if (k == "tls_cert" || k == "tls_key") {
            bool cert = k == "tls_cert";
            // Compares the loaded values, not the texts, and copies nothing, so the running paths
            // stay until the signal is handled.
            if ((cert ? nl.tls_cert : nl.tls_key) != (cert ? thelim.tls_cert : thelim.tls_key))
                sighup.push_back(file + "\t" + k);
            continue;
        }
        if (valueof(was, defaults, k) == valueof(now, defaults, k)) continue;
        const Live *lv = nullptr;
        for (const Live &x : live)
            if (k == x.key) lv = &x;
        if (!lv) {
            restart.push_back(file + "\t" + k);
            continue;
        }
        lv->copy(theset, thelim, ns, nl);
        changed.push_back(file + "\t" + k);
        // A key missing from the new text has to be removed here too, so that valueof falls back
        // to the default for it at the next reload.
        if (const toml::node *n = now.get(k))
            kept.insert_or_assign(k, *n);
        else
            kept.erase(k);
    }
    // Written out anew from the table, so comments and layout of the file are gone; that does no
    // harm, because reload only parses this text for its values.
    std::ostringstream os;
    os << kept;
    loadedtext = os.str();
    // Then the texts; the module reads its numbers and yes/no settings once.
    mcvswap("kxserver.mcv", host, false, changed, restart);
    mcvswap("keltntd.mcv", module, true, changed, restart);
    return "";
}

} // namespace core

bool kx::valid_hostid(std::string_view id) {
    if (id.empty() || id.size() > 63) return false;
    // The cast is needed because isalnum is undefined for negative values, which a plain char
    // above 127 can have.
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

std::string kx::hostid() {
    if (!settings().host_id.empty()) return settings().host_id;
    // The zeroed array and the size one short keep the name terminated even if gethostname cuts it
    // off. A machine name that breaks the host id rule, such as one over 63 characters, gives
    // "localhost".
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !valid_hostid(name)) return "localhost";
    return name;
}

// A null name and a name with a slash both give 0; without a configuration directory the answer is
// about the built-in files.
int16_t isfile(const char *name) {
    return name && core::hasconf(name) ? 1 : 0;
}
