// Where kxserver's configuration comes from (a directory given with --config,
// or the default files built into the binary) and the host settings of
// kxserver.toml, each checked against its range.
#include <algorithm>
#include <cctype>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <toml++/toml.h>

#include "host/core/core.h"

static kx::Settings theset;
static core::Limits thelim;
static std::string thedir;

const kx::Settings &kx::settings() {
    return theset;
}

namespace core {

const Limits &limits() {
    return thelim;
}
kx::Settings &mutsettings() {
    return theset;
}
Limits &mutlimits() {
    return thelim;
}

void setconfdir(const std::string &dir) {
    thedir = dir;
}
const std::string &confdir() {
    return thedir;
}

// Configuration names are plain file names: nothing a module or a text asks
// for can reach outside the configuration directory.
static bool plainname(const std::string &name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

static const EmbeddedFile *builtin(const std::string &name) {
    for (size_t i = 0; i < nembedded; i++)
        if (name == embedded[i].name) return &embedded[i];
    return nullptr;
}

std::string confname(const std::string &name) {
    return thedir.empty() ? name : thedir + "/" + name;
}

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
    return stat(confname(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

std::string at(const std::string &file, const toml::node &n) {
    return file + ":" + std::to_string(n.source().begin.line) + ": ";
}

} // namespace

std::string loadsettings(std::string_view text, const std::string &file, kx::Settings &s,
                         Limits &l) {
    toml::table tbl;
    try {
        tbl = toml::parse(text, file);
    } catch (const toml::parse_error &e) {
        return file + ":" + std::to_string(e.source().begin.line) + ": " +
               std::string(e.description());
    }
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
        {"max_calls_per_addr", 0, 1024,
         [](kx::Settings &, Limits &l, int64_t v) { l.max_calls_per_addr = int(v); }},
        {"hangup_drain", 1, 300,
         [](kx::Settings &, Limits &l, int64_t v) { l.hangup_drain = int(v); }},
        {"input_rate", 0, 1073741824,
         [](kx::Settings &, Limits &l, int64_t v) { l.input_rate = int(v); }},
        {"input_burst", 1024, 1073741824,
         [](kx::Settings &, Limits &l, int64_t v) { l.input_burst = int(v); }},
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
        {"console_log", [](kx::Settings &, Limits &l, const std::string &v) { l.console_log = v; }},
        {"audit_log", [](kx::Settings &, Limits &l, const std::string &v) { l.audit_log = v; }},
        {"monitor_log", [](kx::Settings &, Limits &l, const std::string &v) { l.monitor_log = v; }},
    };
    // Keys in file order, so that the first fault in the file is the one shown.
    std::vector<std::pair<int, std::string>> order;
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
        if (!known) return where + "unknown setting";
        if (key == "host_id" && !s.host_id.empty() && !kx::valid_hostid(s.host_id))
            return where + "\"" + s.host_id +
                   "\" is not a host id (1 to 63 letters, digits, '.', '-' or '_')";
        if (key == "bind") {
            in_addr a;
            if (inet_pton(AF_INET, s.bind.c_str(), &a) != 1)
                return where + "\"" + s.bind + "\" is not an IPv4 address";
        }
    }
    if (s.monitor >= s.channels) {
        const toml::node *n = tbl.get("monitor");
        return (n ? at(file, *n) : file + ": ") + "monitor: value " + std::to_string(s.monitor) +
               " is out of range -1 to " + std::to_string(s.channels - 1);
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

} // namespace core

bool kx::valid_hostid(std::string_view id) {
    if (id.empty() || id.size() > 63) return false;
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

std::string kx::hostid() {
    if (!settings().host_id.empty()) return settings().host_id;
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !valid_hostid(name)) return "localhost";
    return name;
}

int16_t isfile(const char *name) {
    return name && core::hasconf(name) ? 1 : 0;
}
