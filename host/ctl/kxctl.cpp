// kxctl: the sysop's tool.  Server commands go to a running kxserver over the
// control socket in its data directory; account commands work on the accounts
// database directly, whether the server runs or not.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <crypt.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pwd.h>

#include "host/core/kx.h"
#include "host/server/accounts.h"
#include "host/server/store/postgres.h"
#include "host/server/store/sqlite.h"
#include "host/server/bans.h"
#include "host/server/control.h"
#include "host/server/fileaccess.h"
#include "host/server/session.h"

#ifndef KX_VERSION
// Used when the build defines no version of its own; --version then prints "kxctl 0".
#define KX_VERSION "0"
#endif
// The data directory without --data: the installed service's for the
// installed kxctl, ./kxdata (as kxserver has it) for the one in the build tree.
#ifndef KX_DATADIR
#define KX_DATADIR "kxdata"
#endif

namespace {

// Exit statuses.
enum { OK = 0, FAILED = 1, USAGE = 2, NOSERVER = 3 };

// Only --help prints this text, to standard output with status 0; a wrong call gets one message
// and a pointer to it from badusage. The default directory is joined in at compile time, so
// KX_DATADIR must stay a string literal. A new command or option needs a line here as well as its
// branch in main or accountcmd.
const char usage[] =
    "usage: kxctl [--data DIR] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands to the running server (exit status 3 when none answers):\n"
    "  who                          who is on: channel, User-ID, address, connected\n"
    "                               since, idle time, bytes in and out\n"
    "  kick [--ban DURATION] CHANNEL|USERID [TEXT]\n"
    "                               end that call, showing TEXT to the caller first;\n"
    "                               with --ban, its address is banned for DURATION\n"
    "  broadcast TEXT               send TEXT to every caller\n"
    "  shutdown TIME                stop cleanly after TIME: N or Nm minutes, Ns\n"
    "                               seconds, or now; callers are warned on the way\n"
    "  shutdown cancel              cancel a pending shutdown\n"
    "  stats                        calls now and today, refusals by reason, Telnet\n"
    "                               sessions against TNTMAX\n"
    "  reload                       read the configuration again: time-outs, limits,\n"
    "                               credits and texts change at once, nobody is cut\n"
    "                               off; says what needs a restart\n"
    "\n"
    "Bans (the server running or stopped):\n"
    "  ban ADDRESS[/PREFIX] [DURATION] [REASON]\n"
    "                               refuse calls from the address or network at\n"
    "                               accept; DURATION N, Ns, Nm, Nh, Nd or Nw\n"
    "                               (default: until lifted)\n"
    "  unban ADDRESS[/PREFIX]       lift its ban, block or sign-up bar\n"
    "  bans                         every ban and automatic block in force, with its\n"
    "                               cause and expiry\n"
    "\n"
    "Account commands (the server running or stopped):\n"
    "  accounts                     list every account\n"
    "  show USERID                  one account\n"
    "  add USERID [--credits N] [--keys \"KEY ...\"] [--stdin]\n"
    "                               a new account (default 1000 credits, key\n"
    "                               NORMAL); asks for its password\n"
    "  passwd USERID [--stdin]      set a new password\n"
    "  credits USERID N|+N|-N       set the credits, or add or take away N\n"
    "  keys USERID [KEY ...]        set the keys (none given: no keys)\n"
    "  lock USERID [--signup DURATION]\n"
    "                               refuse log-on to the account; with --signup,\n"
    "                               also bar sign-up from the addresses it last\n"
    "                               called from\n"
    "  unlock USERID                allow it again\n"
    "  delete USERID                remove the account\n"
    "  approve [USERID]             let an account that signed up while sign-up was\n"
    "                               held for approval log on; without USERID, list\n"
    "                               the accounts that wait\n"
    "  backup FILE                  write a consistent copy of the database to FILE,\n"
    "                               safe while the server runs (SQLite only)\n"
    "  migrate CONNINFO [--dry-run] copy every account of the SQLite database into\n"
    "                               the PostgreSQL database CONNINFO, checking the\n"
    "                               counts; --dry-run only tells what it would do\n"
    "\n"
    "Options:\n"
    "  --data DIR   the server's data directory (default " KX_DATADIR ")\n"
    "  --database CONNINFO\n"
    "               account commands on the PostgreSQL database several hosts\n"
    "               share (a libpq connection string; keep a password in\n"
    "               ~/.pgpass, not here) instead of the data directory's\n"
    "  --audit-log FILE  where the audit lines of changes go (default audit.log in\n"
    "               the data directory); the server's audit_log setting, if set\n"
    "  --stdin      read the password as one line from standard input; without it\n"
    "               the password is typed twice on the terminal, not echoed\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "Every change is written to the audit log with the name of the user who ran\n"
    "kxctl.\n"
    "\n"
    "Exit status: 0 done; 1 failed, or no such account or user; 2 usage;\n"
    "3 the server is not running (server commands).\n";

// Hands back the status it was given, so a caller can print the message and leave in one
// statement, as in return say(FAILED, ...). Messages go to standard error and leave standard
// output to the lists and results.
int say(int status, const std::string &msg) {
    fprintf(stderr, "kxctl: %s\n", msg.c_str());
    return status;
}

// For a call that is wrong in form, status 2; a well-formed request that could not be carried out
// goes through say with FAILED instead.
int badusage(const std::string &msg) {
    fprintf(stderr, "kxctl: %s\nTry kxctl --help.\n", msg.c_str());
    return USAGE;
}

// ---- The audit trail ----

std::string auditpath; // set by main: --audit-log, or audit.log in the data directory

// The operating-system user running kxctl, as the audit line names it.
std::string osuser() {
    // The real user counts here, not the effective one. The static-free getpwuid_r keeps its
    // strings in buf, so the name is copied into a std::string before buf goes out of scope. A uid
    // without a passwd entry, or whose lookup fails, is written as "uid 1234".
    uid_t uid = getuid();
    passwd pw{}, *got = nullptr;
    char buf[4096];
    std::string name = getpwuid_r(uid, &pw, buf, sizeof buf, &got) == 0 && got
                           ? std::string(got->pw_name)
                           : "uid " + std::to_string(uid);
    // SUDO_USER is looked at only when the real user is root, and only when it has 1 to 63
    // characters; for another user the variable is ignored. The added part follows a blank, which
    // lets callers that need a single word cut the result at the first blank.
    const char *sudo = getenv("SUDO_USER");
    if (uid == 0 && sudo && *sudo && strlen(sudo) < 64) name += std::string(" (sudo by ") + sudo + ")";
    return name;
}

// Local time in a fixed 19-character form, which fits buf with its terminating zero.
std::string stamp() {
    char buf[32];
    time_t t = time(nullptr);
    tm lt{};
    localtime_r(&t, &lt);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
    return buf;
}

// One audit line for a change made: one append of the whole line, so that
// lines of the running server and of kxctl never mix.  Line ends and other
// control characters in text become blanks.  False after a message.
bool audit(const std::string &what) {
    // The line reads DATE TIME SYSOP USER: WHAT. It is built whole before the file is opened,
    // because the single write below is what keeps it in one piece.
    std::string line = stamp() + " SYSOP " + osuser() + ": " + what;
    // Runs before the line end is added, so the newline at the end is the only one and text with a
    // line break cannot start a second entry. The cast matters: where char is signed, bytes of
    // 0x80 and above would be negative, count as below 0x20 and turn every UTF-8 letter into
    // blanks.
    for (char &c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    line += '\n';
    // O_APPEND places each write at the current end of the file, even when another process has
    // added lines since the open. The file is made on first use, readable by its group and closed
    // to others, subject to the umask.
    int fd = open(auditpath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    ssize_t w = fd < 0 ? -1 : write(fd, line.data(), line.size());
    // Saved before close, which may change errno; it holds the fault of open or of write,
    // whichever came last.
    int e = errno;
    if (fd >= 0) close(fd);
    // A partly written line counts as a failure too. The message begins with "done" because
    // callers write the audit line after the change, which is not undone when the line is lost.
    if (w == static_cast<ssize_t>(line.size())) return true;
    say(FAILED, "done, but its audit line could not be written to " + auditpath + ": " +
                    (w < 0 ? strerror(e) : "short write"));
    return false;
}

// The status of a change made: FAILED when its audit line is missing.
int audited(const std::string &what) {
    // For use as the last step of a command: the change stands either way, but the exit status
    // becomes 1 when the log has no record of it.
    return audit(what) ? OK : FAILED;
}

// ---- Server commands ----

constexpr int replywait_s = 20;        // the server answers at once; this bounds a stuck one
// 64 << 20 is 67,108,864 bytes. The size is tested after each read is appended, so a reply can
// pass the cap by up to one read buffer before the loop stops.
constexpr size_t replycap = 64u << 20; // bytes of a reply, at most

// Zero and negative times print as "never", which suits fields such as the last log-on of an
// account that has had none. The caller may pass a shorter strftime form; its result must fit the
// 32 bytes of buf.
std::string timetext(time_t t, const char *form = "%Y-%m-%d %H:%M:%S") {
    if (t <= 0) return "never";
    char buf[32];
    tm lt{};
    localtime_r(&t, &lt);
    strftime(buf, sizeof buf, form, &lt);
    return buf;
}

// Hours are not cut at a day: 3725 seconds give 1:02:05 and 90000 give 25:00:00.
std::string duration(long long s) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

// Splits at tabs and keeps empty fields, so n tabs give n + 1 fields: "a", two tabs and "b" make
// three, the middle one empty. Even an empty line yields one field, which is why callers may read
// element 0 without a test, while higher ones need a look at size().
std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    size_t b = 0, e;
    while ((e = line.find('\t', b)) != std::string::npos) {
        out.push_back(line.substr(b, e - b));
        b = e + 1;
    }
    out.push_back(line.substr(b));
    return out;
}

// One call a line, within 80 columns (the connection's day and minute, not
// its year).  Rows of several hosts have an eighth field, the host; a user at
// another host has "-" for what only its own host knows.
void showwho(const std::vector<std::string> &rows) {
    // One row with a host is enough to put the heading on the table; rows of seven fields then
    // leave that column blank.
    bool hosts = false;
    for (const std::string &r : rows) hosts = hosts || fields(r).size() >= 8;
    printf("%-4s %-20s %-15s %-11s %8s %7s %7s%s\n", "CHAN", "USER-ID", "ADDRESS", "SINCE", "IDLE",
           "IN", "OUT", hosts ? "  HOST" : "");
    for (const std::string &r : rows) {
        std::vector<std::string> f = fields(r);
        // A row with fewer fields than the table needs is printed as it came, so nothing the
        // server said is lost and f[6] is not read past the end.
        if (f.size() < 7) {
            printf("%s\n", r.c_str());
            continue;
        }
        // Idle time arrives as a number of seconds, or as "-", which strtoll would turn into 0 and
        // show as a user who was active just now.
        std::string idle = f[4] == "-" ? "-" : duration(strtoll(f[4].c_str(), nullptr, 10));
        printf("%-4s %-20s %-15s %-11s %8s %7s %7s%s\n", f[0].c_str(), f[1].c_str(), f[2].c_str(),
               timetext(strtoll(f[3].c_str(), nullptr, 10), "%m-%d %H:%M").c_str(), idle.c_str(),
               f[5].c_str(), f[6].c_str(), f.size() >= 8 ? ("  " + f[7]).c_str() : "");
    }
}

void showstats(const std::vector<std::string> &rows) {
    // The values in one column, after the longest name.
    int width = 0;
    // The extra 1 is for the colon the second loop adds to the name. With names of 5 and 12
    // characters the width is 13, so both values start in the same column.
    for (const std::string &r : rows)
        width = std::max(width, static_cast<int>(fields(r)[0].size()) + 1);
    for (const std::string &r : rows) {
        std::vector<std::string> f = fields(r);
        std::string v = f.size() > 1 ? f[1] : "";
        // This is the one value that arrives as a time in seconds since 1970 and needs turning
        // into a date; the others are shown as sent. The name is compared exactly, so it must
        // match the server's wording.
        if (f[0] == "running since") v = timetext(strtoll(v.c_str(), nullptr, 10));
        printf("%-*s %s\n", width, (f[0] + ":").c_str(), v.c_str());
    }
}

// What a reload changed: each name with its file, in effect now or only at
// the next start.
void showreload(const std::vector<std::string> &rows) {
    for (const std::string &r : rows) {
        // The three fields are the kind of change, the setting's name and the file. Kinds other
        // than "changed" and "sighup" are reported as needing a restart; shorter rows are passed
        // over.
        std::vector<std::string> f = fields(r);
        if (f.size() < 3) continue;
        printf("%s: %s %s\n", f[1].c_str(), f[2].c_str(),
               f[0] == "changed"  ? "changed"
               : f[0] == "sighup" ? "changed in the file; SIGHUP loads it (systemctl reload)"
                                  : "changed in the file; needs a restart");
    }
}

// Sends one request line to the server and reads its reply: the data lines
// into rows, the status line into last.  OK, NOSERVER when none answers, or
// FAILED (after a message) when the exchange fails.
int ask(const std::string &data, const std::string &line, std::vector<std::string> &rows,
        std::string &last, bool quiet = false) {
    // The socket is found by the data directory, so --data also decides which server is addressed.
    std::string path = data + "/" + kx::control_name;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sun_path is a small fixed array and must hold the terminating zero as well, hence >= and the
    // size() + 1 in the copy. Cutting a long path short would address a different socket.
    if (path.size() >= sizeof sa.sun_path)
        return say(FAILED, path + ": path too long for a socket");
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return say(FAILED, std::string("socket: ") + strerror(errno));
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        int e = errno;
        close(fd);
        // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody
        // listens on it, as after a server that died. Both count as no server, the one result on
        // which bancmd, approvecmd and barsignup turn to the database. With quiet set nothing is
        // printed, since the caller goes on without a server.
        if (e == ENOENT || e == ECONNREFUSED)
            return quiet ? NOSERVER
                         : say(NOSERVER, "no server is running on " + data + " (" + path + ": " +
                                             strerror(e) + ")");
        // Kept apart from NOSERVER: a server may well be running here, and a caller that took this
        // for a stopped one would change the database behind its back.
        if (e == EACCES)
            return say(FAILED, path + ": permission denied to " + kx::username(geteuid()) +
                                   ": only the server's user and root may use it");
        return say(FAILED, path + ": " + strerror(e));
    }
    std::string req = line + "\n";
    size_t off = 0;
    // send may take only part of the request, so off counts what has gone. MSG_NOSIGNAL turns a
    // closed connection into EPIPE, and the loop then ends without an error, because the server
    // may have sent its answer before it closed.
    while (off < req.size()) {
        ssize_t w = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EPIPE || errno == ECONNRESET)) break; // answered already
        if (w < 0) {
            int e = errno;
            close(fd);
            return say(FAILED, path + ": " + strerror(e));
        }
        off += static_cast<size_t>(w);
    }
    std::string reply;
    char buf[65536];
    // One deadline for the whole reply, not for each read. With 20 seconds allowed and 15 used,
    // the next poll waits at most 5, so a server that sends a little now and then cannot hold
    // kxctl for ever.
    time_t until = time(nullptr) + replywait_s;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(until - time(nullptr));
        int r = left > 0 ? poll(&p, 1, left * 1000) : 0;
        // An interrupted poll starts over with the time left worked out afresh, so signals do not
        // lengthen the wait. A result of 0 is the deadline reached, and other poll errors are
        // reported in the same words.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            close(fd);
            return say(FAILED, "the server did not answer within " + std::to_string(replywait_s) +
                                   " seconds");
        }
        // The reply has no length in front; it ends when the server closes the connection.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != ECONNRESET) {
            int e = errno;
            close(fd);
            return say(FAILED, path + ": " + strerror(e));
        }
        if (n <= 0) break; // a reset after the answer ends it as well
        reply.append(buf, static_cast<size_t>(n));
        if (reply.size() > replycap) break;
    }
    close(fd);

    // Lines that begin with "* " are data and lose those two characters; of the others the last
    // one seen is the status. Text after the final newline is dropped, so an answer cut off in its
    // status line leaves last as it was, empty if no other status came, and servercmd reports that
    // it ended early.
    size_t b = 0, e;
    while ((e = reply.find('\n', b)) != std::string::npos) {
        std::string l = reply.substr(b, e - b);
        b = e + 1;
        if (l.rfind("* ", 0) == 0)
            rows.push_back(l.substr(2));
        else
            last = l;
    }
    return OK;
}

// Takes the seven fields address, scope, kind, until, made, by and cause. The time it was made,
// f[4], is not shown. Both the server's reply and the rows bancmd builds from the database must
// keep this order.
void showbans(const std::vector<std::string> &rows) {
    printf("%-18s %-7s %-5s %-19s %-12s %s\n", "ADDRESS", "SCOPE", "KIND", "UNTIL", "BY", "CAUSE");
    for (const std::string &r : rows) {
        std::vector<std::string> f = fields(r);
        if (f.size() < 7) {
            printf("%s\n", r.c_str());
            continue;
        }
        // An end time of 0 means no expiry, so it is tested before timetext, which would print
        // "never" for it.
        time_t until = static_cast<time_t>(strtoll(f[3].c_str(), nullptr, 10));
        printf("%-18s %-7s %-5s %-19s %-12s %s\n", f[0].c_str(), f[1].c_str(), f[2].c_str(),
               until ? timetext(until).c_str() : "lifted by sysop", f[5].empty() ? "-" : f[5].c_str(),
               f[6].c_str());
    }
}

// A server command; what names the change for the audit log ("" for a
// question), its outcome appended.
int servercmd(const std::string &data, const std::string &verb, const std::string &line,
              const std::string &what = "", bool quiet = false) {
    std::vector<std::string> rows;
    std::string last;
    // Anything but OK goes straight back, with ask having printed the message unless quiet held
    // back the one for NOSERVER. No audit line is written on that path.
    int rc = ask(data, line, rows, last, quiet);
    if (rc != OK) return rc;
    // Splits the status line at its first blank: "ok 3 callers warned" gives the status "ok" and
    // the text "3 callers warned". A line without a blank is all status and has an empty text.
    size_t sp = last.find(' ');
    std::string status = last.substr(0, sp),
                text = sp == std::string::npos ? "" : last.substr(sp + 1);
    // The verb only chooses how the rows are shown. It is passed apart from the line because the
    // two may differ: kick with --ban sends a line that starts with kickban.
    if (status == "ok") {
        if (verb == "who")
            showwho(rows);
        else if (verb == "stats")
            showstats(rows);
        else if (verb == "reload")
            showreload(rows);
        else if (verb == "bans")
            showbans(rows);
        if (!text.empty() && verb != "stats") printf("%s\n", text.c_str());
        // Reached only after the server said ok, so refused commands leave no line in kxctl's log.
        // The server's own text is added to what, which records the outcome next to the request.
        return what.empty() ? OK : audited(what + (text.empty() ? "" : ": " + text));
    }
    if (status == "fail") return say(FAILED, text);
    if (status == "usage") return badusage(text);
    // Catches an empty status, from a connection closed before the status line, and any status
    // word this kxctl does not know.
    return say(FAILED, "the server's answer ended early");
}

// ---- Bans while the server is stopped: the database directly ----

// The front door's tables are in the data directory's SQLite file, even when
// the accounts are shared in PostgreSQL.
int bandb(const std::string &data, kx::SqliteStore &db) {
    // The file is looked for first, so that a wrong --data gives a plain message with the path.
    // The caller owns db, and it stays open until the caller's object goes.
    std::string path = data + "/kxserver.db";
    struct stat st;
    if (stat(path.c_str(), &st) < 0) return say(FAILED, "no accounts database at " + path);
    if (!db.open(path)) return say(FAILED, db.error());
    return OK;
}

// The same 0 for "no end" as in the bans themselves: spantext(7200) gives "for 7200 s",
// spantext(0) "until lifted". Used for the audit text.
std::string spantext(int64_t secs) {
    return secs == 0 ? std::string("until lifted") : "for " + std::to_string(secs) + " s";
}

// ban, unban and bans: through the server when it runs, else on the database.
int bancmd(const std::string &data, const std::vector<std::string> &w) {
    const std::string &verb = w[0];
    // The request separates its parts by blanks and the reason takes the rest of the line, so a
    // name such as "root (sudo by NAME)" would spill into the reason. Only "root" is sent; the
    // audit line, written by audit, still has the full form.
    std::string by = osuser();
    by = by.substr(0, by.find(' ')); // one word for the protocol
    if (verb == "bans") {
        if (w.size() != 1) return badusage("bans: wrong number of arguments");
        // Quiet, because a stopped server is no fault here. Only NOSERVER leads on to the
        // database; success, a refusal or a broken exchange ends the command, so a running server
        // is not bypassed.
        int rc = servercmd(data, verb, "bans", "", true);
        if (rc != NOSERVER) return rc;
        kx::SqliteStore db;
        if ((rc = bandb(data, db)) != OK) return rc;
        std::vector<kx::Ban> all;
        // The current time goes along so that the list can be of the entries in force now.
        if (!db.ban_load(time(nullptr), all)) return say(FAILED, db.error());
        // The rows are put together in the form the server sends, so that showbans prints both
        // alike.
        std::vector<std::string> rows;
        for (const kx::Ban &b : all)
            rows.push_back(kx::net_text(b.net) + '\t' +
                           (b.scope == kx::BanScope::signup ? "signup" : "calls") + '\t' +
                           (b.automatic ? "block" : "ban") + '\t' + std::to_string(b.until) +
                           '\t' + std::to_string(b.made) + '\t' + b.by + '\t' + b.cause);
        showbans(rows);
        printf("%zu %s (the server is not running)\n", all.size(),
               all.size() == 1 ? "entry" : "entries");
        return OK;
    }
    if (w.size() < 2) return badusage(verb + ": wrong number of arguments");
    kx::Net net;
    // From here on the command uses net_text(net) rather than the word typed, so the request, the
    // audit line and the stored entry name the network in one form.
    if (!kx::parse_net(w[1], net))
        return badusage(verb + ": " + w[1] +
                        " is not an address or network (a.b.c.d or a.b.c.d/N, host bits clear)");
    if (verb == "unban") {
        if (w.size() != 2) return badusage("unban: wrong number of arguments");
        std::string what = "unban " + kx::net_text(net);
        int rc = servercmd(data, verb, "unban " + kx::net_text(net), what, true);
        if (rc != NOSERVER) return rc;
        kx::SqliteStore db;
        if ((rc = bandb(data, db)) != OK) return rc;
        // An address can have an entry for calls and another for sign-up, and unban lifts both.
        // The flags tell whether each was there; one is enough for success, and only when both are
        // missing is there nothing to lift.
        bool a = false, b = false;
        if (!db.ban_remove(net, kx::BanScope::calls, a) || !db.ban_remove(net, kx::BanScope::signup, b))
            return say(FAILED, db.error());
        if (!a && !b) return say(FAILED, "no ban or block of " + kx::net_text(net));
        printf("%s lifted\n", kx::net_text(net).c_str());
        return audited(what + ": lifted (server stopped)");
    }
    // ban ADDRESS[/PREFIX] [DURATION] [REASON]
    size_t at = 2;
    int64_t secs = 0;
    if (w.size() > 2 && kx::parse_duration(w[2]) >= 0) secs = kx::parse_duration(w[at++]);
    std::string reason;
    for (size_t i = at; i < w.size(); i++)
        reason += (i > at ? " " : "") + w[i];
    // A request ends at its newline, so a line end in the reason would cut it there and leave the
    // rest to be read as something else. Checked before the server is asked, so it holds for the
    // database path too.
    if (reason.find_first_of("\r\n") != std::string::npos)
        return badusage("a line end cannot be part of a command");
    std::string what = "ban " + kx::net_text(net) + " " + spantext(secs) +
                       (reason.empty() ? "" : ": " + reason);
    // The request carries the length in seconds, the name and then the reason, whatever unit was
    // typed. What is written to the audit log is the separate text in what.
    int rc = servercmd(data, verb,
                       "ban " + kx::net_text(net) + " " + std::to_string(secs) + " " + by +
                           (reason.empty() ? "" : " " + reason),
                       what, true);
    if (rc != NOSERVER) return rc;
    kx::SqliteStore db;
    if ((rc = bandb(data, db)) != OK) return rc;
    kx::Ban b;
    b.net = net;
    b.made = time(nullptr);
    // The store keeps the moment of expiry, not the length: a ban of 3600 seconds made at 1000000
    // ends at 1003600. Without a length it stays 0, which the lists read as no end. The scope is
    // not set here, so the default of kx::Ban applies.
    b.until = secs ? b.made + secs : 0;
    b.by = by;
    b.cause = reason;
    if (!db.ban_put(b)) return say(FAILED, db.error());
    printf("%s banned\n", kx::net_text(net).c_str());
    return audited(what + " (server stopped)");
}

// approve [USERID]: lists the accounts held for approval, or lets one log on.
int approvecmd(const std::string &data, const std::vector<std::string> &w) {
    if (w.size() > 2) return badusage("approve: wrong number of arguments");
    kx::SqliteStore db;
    int rc;
    // Listing reads the database directly, whether or not a server runs; only the approval of an
    // account goes through the server first.
    if (w.size() == 1) {
        if ((rc = bandb(data, db)) != OK) return rc;
        std::vector<std::string> ids;
        if (!db.pending(ids)) return say(FAILED, db.error());
        for (const std::string &id : ids)
            printf("%s\n", id.c_str());
        return OK;
    }
    const std::string &userid = w[1];
    // Checked before the name goes into the request line, where a blank or a line end in it would
    // change what is asked. A name that is not a valid User-ID can have no account, hence the same
    // words as for one that does not exist.
    if (!kx::valid_userid(userid)) return say(FAILED, "no account " + userid);
    rc = servercmd(data, "approve", "approve " + userid, "account approved: " + userid, true);
    if (rc != NOSERVER) return rc;
    if ((rc = bandb(data, db)) != OK) return rc;
    bool found = false;
    // found tells apart two cases that are both no database fault: an account that was waiting and
    // now may log on, and one that is not on the waiting list.
    if (!db.unpend(userid, found)) return say(FAILED, db.error());
    if (!found) return say(FAILED, userid + " does not await approval");
    printf("%s approved\n", userid.c_str());
    return audited("account approved: " + userid + " (server stopped)");
}

// lock --signup: sign-up is barred from the addresses the user last called from.
int barsignup(const struct Args &a, const std::string &userid);

// ---- Passwords ----

// The shortest password any configuration accepts at sign-up (KXPWMIN).
constexpr size_t pwmin = 6;

// The terminal's settings as readline found them. They are at file level because the signal
// handler restoretty has no other way to reach them, and they mean something only while restore is
// true.
termios saved;
bool restore;

// Puts echo back when the user breaks off at a password prompt, since the shell would otherwise be
// left without it. Then the default action is set and the signal raised again, so kxctl still ends
// by that signal and its parent sees so.
void restoretty(int sig) {
    if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

// One line from standard input, echo off when it is a terminal; false at its end.
bool readline(const char *promptext, bool tty, char *buf, size_t cap) {
    if (tty) {
        // Echo goes off before the prompt shows: nothing typed after it is echoed.
        tcgetattr(STDIN_FILENO, &saved);
        // The order counts: saved is filled before restore becomes true, and both before the
        // handlers are in place and echo goes off. A signal at any point in between then finds
        // either nothing to undo or valid settings to put back.
        termios t = saved;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        restore = true;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(sig, restoretty);
        // TCSAFLUSH also throws away input typed ahead, so keys struck before the prompt do not
        // become part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
        // The prompt goes to standard error, which keeps it out of output that is redirected to a
        // file.
        fputs(promptext, stderr);
        fflush(stderr);
    }
    bool got = fgets(buf, static_cast<int>(cap), stdin) != nullptr;
    if (tty) {
        // Settings first, then the flag, then the handlers: until echo is back a signal still goes
        // through restoretty. The newline printed after it stands in for the Enter that was not
        // echoed.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        restore = false;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(sig, SIG_DFL);
        fputs("\n", stderr);
    }
    return got;
}

// A password as the log-on prompt would take it when typed: the line editor
// must keep every byte, and it must be long enough.
std::string checkpw(const std::string &pw) {
    // Lengths are in bytes, so a letter that takes two bytes in UTF-8 counts twice.
    if (pw.size() < pwmin)
        return "the password needs at least " + std::to_string(pwmin) + " characters";
    if (pw.size() > kx::LineEditor::pwmax)
        return "the password may have at most " + std::to_string(kx::LineEditor::pwmax) + " bytes";
    // Feeds the password through the editor that the log-on prompt uses and compares what comes
    // out. A byte the editor drops or acts on, such as a backspace, makes the two differ; a
    // password stored with it could not be entered at log-on. The carriage return ends the line so
    // that take can hand it over.
    kx::LineEditor ed;
    ed.hide(true);
    std::string echo, taken;
    for (char c : pw)
        ed.feed(static_cast<unsigned char>(c), echo);
    ed.feed('\r', echo);
    ed.take(taken);
    bool same = taken == pw;
    // explicit_bzero is used because a compiler may leave out a plain memset on memory that is not
    // read again.
    explicit_bzero(taken.data(), taken.size());
    if (!same) return "the password holds characters that cannot be typed at the log-on prompt";
    return "";
}

// Reads a new password and makes its hash; false after a message.
bool newhash(bool fromstdin, std::string &hash) {
    // --stdin turns off the prompt, the echo handling and the second entry together, so a script
    // gives exactly one line.
    bool tty = !fromstdin;
    if (tty && !isatty(STDIN_FILENO)) {
        say(FAILED, "standard input is not a terminal: give --stdin to read the password from it");
        return false;
    }
    char a[512], b[512];
    // From here the function has a single way out. Faults are gathered in ok and err so that both
    // buffers are wiped at the end whatever happened; an early return would skip that.
    bool ok = readline("New password: ", tty, a, sizeof a);
    if (!ok) say(FAILED, "no password given");
    std::string err;
    if (ok) {
        size_t n = strcspn(a, "\r\n");
        // fgets stores at most 511 characters here. A full buffer with no line end and more input
        // to come means the line was longer, and the part read must not pass for the password. A
        // last line that ends with the input and has no newline is accepted.
        if (a[n] == '\0' && !feof(stdin) && n + 1 == sizeof a) err = "the password is too long";
        a[n] = '\0';
    }
    if (ok && err.empty()) err = checkpw(a);
    // The second entry is asked for only after the first has passed checkpw, so nobody types an
    // unusable password twice.
    if (ok && err.empty() && tty) {
        if (!readline("Type it again: ", tty, b, sizeof b)) {
            err = "no password given";
        } else {
            b[strcspn(b, "\r\n")] = '\0';
            if (strcmp(a, b) != 0) err = "the two passwords differ";
        }
    }
    if (ok && !err.empty()) {
        say(FAILED, err);
        ok = false;
    }
    if (ok) {
        // crypt_data is a large structure, tens of kilobytes in common C libraries, so it goes on
        // the heap. make_unique also sets it to zero, which crypt_r wants before its first use.
        auto cd = std::make_unique<crypt_data>();
        ok = kx::make_hash(a, hash, *cd);
        if (!ok) say(FAILED, "cannot make a password hash");
    }
    explicit_bzero(a, sizeof a);
    explicit_bzero(b, sizeof b);
    return ok;
}

// ---- Account commands ----

bool number(const std::string &s, int64_t &out) {
    // The whole string must be a decimal number: "12x" stops at the x and fails, and a value
    // beyond long long sets errno. An empty string needs its own test, since strtoll would return
    // 0 with nothing left over. A leading sign is accepted; out is left alone on failure.
    if (s.empty()) return false;
    char *end;
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    if (errno || *end) return false;
    out = v;
    return true;
}

void showaccount(const kx::Account &a) {
    printf("User-ID:  %s\n", a.userid.c_str());
    printf("credits:  %lld\n", static_cast<long long>(a.credits));
    printf("keys:     %s\n", a.keys.c_str());
    printf("created:  %s\n", timetext(static_cast<time_t>(a.created)).c_str());
    printf("last on:  %s\n", timetext(static_cast<time_t>(a.laston)).c_str());
    printf("locked:   %s\n", a.locked ? "yes" : "no");
}

// An ok result passes through as status 0, so a command may end with return dbfail(...) on both
// outcomes. The default branch covers general faults, for which the store's own error text is
// shown.
int dbfail(kx::Store &db, kx::DbResult r, const std::string &userid) {
    switch (r) {
    case kx::DbResult::ok: return OK;
    case kx::DbResult::notfound: return say(FAILED, "no account " + userid);
    case kx::DbResult::exists: return say(FAILED, "the User-ID " + userid + " is taken");
    default: return say(FAILED, db.error());
    }
}

// True when file names one of the server's files in the data directory (by
// the directory itself, whatever path leads to it).  A backup is renamed over
// its target: over the database it would leave the running server writing to
// a file no longer there, and the next start without those writes.
bool ownfile(const std::string &data, const std::string &file) {
    // Takes apart FILE by hand: "copy.db" lies in ".", "/copy.db" in "/", and "/var/x/copy.db" in
    // "/var/x".
    size_t sl = file.rfind('/');
    std::string dir = sl == std::string::npos ? "." : sl == 0 ? "/" : file.substr(0, sl);
    std::string name = sl == std::string::npos ? file : file.substr(sl + 1);
    struct stat d, f;
    // Comparing device and inode sees through relative paths and symbolic links, which comparing
    // the text would not. When either directory cannot be read the answer is false, and the backup
    // itself has to cope with the bad path.
    if (stat(dir.c_str(), &d) < 0 || stat(data.c_str(), &f) < 0 || d.st_dev != f.st_dev ||
        d.st_ino != f.st_ino)
        return false;
    // Includes the files SQLite keeps beside the database, because replacing one of those harms it
    // as much as replacing the database. A new file that the server keeps in the data directory
    // belongs in this list.
    for (const char *own : {"kxserver.db", "kxserver.db-wal", "kxserver.db-shm",
                            "kxserver.db-journal", "kxserver.db.new", "kxserver.journal", "kxserver.lock",
                            kx::control_name, "console.log", "audit.log", "monitor.log"})
        if (name == own) return true;
    return false;
}

// Filled by main from the command line and then handed down. The has... flags record that an
// option was given at all, which the value cannot show when it equals the default; commands use
// them to refuse options they do not take.
struct Args {
    std::string data = KX_DATADIR;
    std::vector<std::string> words; // the command and its arguments
    bool fromstdin = false;
    bool hascredits = false, haskeys = false, dryrun = false, hassignup = false;
    std::string database; // PostgreSQL connection string; "" the SQLite file
    int64_t signupfor = 0; // lock --signup: how long sign-up is barred, 0 until lifted
    int64_t credits = kx::Settings{}.new_credits;
    std::string keys = kx::Settings{}.new_keys;
};

int barsignup(const Args &a, const std::string &userid) {
    kx::SqliteStore db;
    int rc = bandb(a.data, db);
    if (rc != OK) return rc;
    std::vector<std::string> addrs;
    // The addresses are read from the data directory's SQLite file even when --database names
    // another place for the accounts, because the call records are kept there with the bans.
    if (!db.lastaddrs(userid, addrs)) return say(FAILED, db.error());
    if (addrs.empty()) {
        printf("%s has no recorded addresses: sign-up is not barred anywhere\n", userid.c_str());
        return OK;
    }
    std::string by = osuser();
    by = by.substr(0, by.find(' '));
    // Each address is asked for, audited and stored by itself. The first failure ends the loop, so
    // addresses before it stay barred and have their audit lines, and the lock made earlier stands
    // as well.
    for (const std::string &addr : addrs) {
        std::string what = "sign-up barred from " + addr + " " + spantext(a.signupfor) +
                           ": lock of " + userid;
        // The server is tried anew for each address, so one that stops halfway does not lose the
        // rest: the remaining entries go straight into the database.
        rc = servercmd(a.data, "signupban",
                       "signupban " + addr + " " + std::to_string(a.signupfor) + " " + by +
                           " lock of " + userid,
                       what, true);
        if (rc == NOSERVER) {
            kx::Ban b;
            if (!kx::parse_net(addr, b.net)) continue;
            b.scope = kx::BanScope::signup;
            b.made = time(nullptr);
            b.until = a.signupfor ? b.made + a.signupfor : 0;
            b.by = by;
            b.cause = "lock of " + userid;
            if (!db.ban_put(b)) return say(FAILED, db.error());
            printf("sign-up barred from %s\n", addr.c_str());
            rc = audited(what + " (server stopped)");
        }
        if (rc != OK) return rc;
    }
    return OK;
}

int accountcmd(const Args &a, bool &created) {
    // Order of the checks below: command, argument count, options, User-ID, database, password.
    // The cheap ones come first, so nobody is asked for a password for a call that is bound to be
    // refused.
    const std::string &verb = a.words[0];
    size_t argc = a.words.size() - 1;
    // Bounds are inclusive and do not count the command itself: need(2, 2) for credits means a
    // User-ID and an amount.
    auto need = [&](size_t lo, size_t hi) { return argc >= lo && argc <= hi; };
    bool ok = verb == "accounts"  ? need(0, 0)
              : verb == "keys"    ? argc >= 1
              : verb == "credits" ? need(2, 2)
              : verb == "add" || verb == "passwd" || verb == "show" || verb == "lock" ||
                      verb == "unlock" || verb == "delete" || verb == "backup"
                  ? need(1, 1)
                  : false;
    bool known = verb == "accounts" || verb == "keys" || verb == "credits" || verb == "add" ||
                 verb == "passwd" || verb == "show" || verb == "lock" || verb == "unlock" ||
                 verb == "delete" || verb == "backup";
    // Tested ahead of the count, since ok is false for an unknown command too and would give the
    // wrong message. A new account command has to be entered in both lists above and be given its
    // own branch below; what falls through all of the branches is taken as backup.
    if (!known) return badusage("unknown command " + verb);
    if (!ok) return badusage(verb + ": wrong number of arguments");
    if ((a.fromstdin && verb != "add" && verb != "passwd") ||
        ((a.hascredits || a.haskeys) && verb != "add") || (a.hassignup && verb != "lock"))
        return badusage(verb + ": option not taken by this command");
    std::string userid = argc >= 1 ? a.words[1] : "";
    // backup has a file name in the place of the User-ID, and accounts has no argument.
    if (verb != "accounts" && verb != "backup" && !kx::valid_userid(userid))
        return say(FAILED, "\"" + userid + "\" is not a User-ID: a User-ID has 3 to 20 letters " +
                               "and digits, nothing else");

    std::string path = a.data + "/kxserver.db";
    struct stat st;
    // For PostgreSQL path holds the connection string, so the file checks do not apply and open
    // below receives the string instead.
    if (!a.database.empty()) {
        path = a.database;
    } else if (stat(path.c_str(), &st) < 0) {
        if (errno == EACCES) return say(FAILED, kx::access_problem(path));
        // Only add may start a new database. For the others a missing file points to a wrong
        // --data, and an empty new database would hide that.
        if (verb != "add") return say(FAILED, "no accounts database at " + path);
        if (stat(a.data.c_str(), &st) < 0 || !S_ISDIR(st.st_mode))
            return say(FAILED, "no data directory " + a.data);
        // Tells main that the database file is new, so that it can be given to the data
        // directory's owner when root runs the command.
        created = true;
    } else if (std::string why = kx::access_problem(path); !why.empty()) {
        // Before a password is asked for that could not be stored.
        return say(FAILED, why);
    }
    // Read the password before the database is touched.
    std::string hash;
    if ((verb == "add" || verb == "passwd") && !newhash(a.fromstdin, hash)) return FAILED;

    kx::AnyStore db;
    // The kind of store has to be chosen before open; without a choice the AnyStore works on the
    // file in path.
    if (!a.database.empty()) db.choose(std::make_unique<kx::PgStore>());
    if (!db.open(path)) return say(FAILED, db.error());
    kx::DbResult r = kx::DbResult::ok;
    kx::Account acc;
    if (verb == "accounts") {
        std::vector<kx::Account> all;
        r = db.list(all);
        if (r != kx::DbResult::ok) return dbfail(db, r, "");
        printf("%-20s %12s %-6s %-19s %s\n", "USER-ID", "CREDITS", "LOCKED", "LAST ON", "KEYS");
        for (const kx::Account &x : all)
            printf("%-20s %12lld %-6s %-19s %s\n", x.userid.c_str(),
                   static_cast<long long>(x.credits), x.locked ? "yes" : "no",
                   timetext(static_cast<time_t>(x.laston)).c_str(), x.keys.c_str());
        return OK;
    }
    if (verb == "show") {
        r = db.find(userid, acc);
        if (r == kx::DbResult::ok) showaccount(acc);
        return dbfail(db, r, userid);
    }
    if (verb == "add") {
        // At the log-on prompt this word begins a sign-up, so an account with that name could not
        // be reached. strcasecmp also refuses "new" and "New".
        if (strcasecmp(userid.c_str(), "NEW") == 0)
            return say(FAILED, "NEW is the word that starts a sign-up; it cannot be a User-ID");
        if (!kx::valid_keys(a.keys)) return say(FAILED, "invalid key names: " + a.keys);
        // The plain password does not come this far; the store receives only the hash newhash
        // made.
        r = db.create_hashed(userid, hash, a.keys, a.credits, time(nullptr));
        if (r == kx::DbResult::ok) {
            printf("account %s added\n", userid.c_str());
            return audited("account added: " + userid + ", " + std::to_string(a.credits) +
                           " credits, keys " + (a.keys.empty() ? "(none)" : a.keys));
        }
        return dbfail(db, r, userid);
    }
    if (verb == "passwd") {
        r = db.set_hash(userid, hash);
        if (r == kx::DbResult::ok) {
            printf("password of %s set\n", userid.c_str());
            return audited("password set: " + userid);
        }
        return dbfail(db, r, userid);
    }
    if (verb == "credits") {
        const std::string &v = a.words[2];
        int64_t n;
        // The sign decides between two operations: "+50" and "-50" change the balance by that
        // much, "50" replaces it. A leading minus is not mistaken for an option, because main
        // takes only words that begin with two dashes as options.
        bool sign = v[0] == '+' || v[0] == '-';
        bool inrange = number(v, n) && (v[0] == '-' ? n >= -kx::max_credits && n <= 0
                                                    : n >= 0 && n <= kx::max_credits);
        if (!inrange)
            return badusage("credits: " + v + " is not N, +N or -N with N from 0 to " +
                            std::to_string(kx::max_credits));
        // A change by sign has the store fill in now, and the old balance follows from it: +50
        // that ends at 150 gives 150 - 50 = 100, logged as "100 -> 150 (+50)". Setting works the
        // other way: now is the number given and the store fills in was. Both figures come from
        // the operation itself, so a charge made by the server at that moment cannot falsify them.
        int64_t now = n, was = 0;
        r = sign ? db.add_credits(userid, n, now) : db.swap_credits(userid, n, was);
        if (sign) was = now - n;
        if (r == kx::DbResult::ok) {
            printf("%s has %s\n", userid.c_str(), kx::credits_text(now).c_str());
            // The change as the balance saw it: what the audit trail adds up.
            return audited("credits of " + userid + (sign ? " added " + v : " set") + ": " +
                           std::to_string(was) + " -> " + std::to_string(now) + " (" +
                           (now - was >= 0 ? "+" : "") + std::to_string(now - was) + ")");
        }
        return dbfail(db, r, userid);
    }
    if (verb == "keys") {
        std::string keys;
        // Keys given as separate words or as one quoted argument end up as the same
        // blank-separated list. With no keys the string is empty, which takes all keys away.
        for (size_t i = 2; i < a.words.size(); i++)
            keys += (i > 2 ? " " : "") + a.words[i];
        if (!kx::valid_keys(keys)) return say(FAILED, "invalid key names: " + keys);
        r = db.set_keys(userid, keys);
        if (r == kx::DbResult::ok) {
            printf("keys of %s: %s\n", userid.c_str(), keys.c_str());
            return audited("keys of " + userid + " set: " + (keys.empty() ? "(none)" : keys));
        }
        return dbfail(db, r, userid);
    }
    if (verb == "lock" || verb == "unlock") {
        r = db.set_locked(userid, verb == "lock");
        if (r != kx::DbResult::ok) return dbfail(db, r, userid);
        printf("%s %sed\n", userid.c_str(), verb.c_str());
        // Audited before the sign-up bars, which write lines of their own. Without its audit line
        // the command ends here and no address is barred.
        if (!audit("account " + verb + "ed: " + userid)) return FAILED;
        return a.hassignup ? barsignup(a, userid) : OK;
    }
    if (verb == "delete") {
        // A user on line would go on without an account to charge.
        std::vector<std::string> rows;
        std::string last;
        // ask is used instead of servercmd because the rows are wanted for a comparison and not on
        // the screen. Quiet, since a stopped server has nobody on line and needs no message.
        if (ask(a.data, "who", rows, last, true) == OK)
            for (const std::string &row : rows) {
                std::vector<std::string> f = fields(row);
                if (f.size() > 1 && strcasecmp(f[1].c_str(), userid.c_str()) == 0)
                    return say(FAILED, userid + " is on line (channel " + f[0] +
                                           "): end the call with kick first");
            }
        r = db.remove(userid);
        if (r == kx::DbResult::ok) {
            printf("account %s deleted\n", userid.c_str());
            return audited("account deleted: " + userid);
        }
        return dbfail(db, r, userid);
    }
    // backup
    if (ownfile(a.data, a.words[1]))
        return say(FAILED, a.words[1] + " is one of the server's own files: give the copy a name "
                                        "of its own");
    // The copy is renamed over FILE: over a device (/dev/null), a pipe or a
    // link it would put the database in their place.
    struct stat dst;
    // lstat looks at the name itself; stat would follow a symbolic link and report the regular
    // file behind it. A name that does not exist yet passes, and an existing regular file is
    // replaced.
    if (lstat(a.words[1].c_str(), &dst) == 0 && !S_ISREG(dst.st_mode))
        return say(FAILED, a.words[1] + " exists and is not a regular file");
    r = db.backup(a.words[1]);
    if (r == kx::DbResult::ok) {
        printf("database copied to %s\n", a.words[1].c_str());
        return audited("backup written: " + a.words[1]);
    }
    return dbfail(db, r, "");
}

// Copies every account of the data directory's SQLite database into the
// PostgreSQL database named by the argument, in one transaction; accounts
// whose User-ID is there already are left as they are and named.  The count
// check reads the copies back: each must be there with its hash and credits.
int migrate(const Args &a) {
    if (a.words.size() != 2) return badusage("migrate: wrong number of arguments");
    if (a.fromstdin || a.hascredits || a.haskeys || !a.database.empty())
        return badusage("migrate: option not taken by this command");
    std::string path = a.data + "/kxserver.db";
    struct stat st;
    if (stat(path.c_str(), &st) < 0) return say(FAILED, "no accounts database at " + path);
    kx::Accounts from;
    if (!from.open(path)) return say(FAILED, from.error());
    std::vector<kx::Account> all;
    if (from.list(all) != kx::DbResult::ok) return say(FAILED, from.error());
    std::vector<std::string> hashes;
    for (const kx::Account &x : all) {
        // hashes runs parallel to all: hashes[i] belongs to all[i], which the copy and the check
        // below rely on. Neither list may be sorted or thinned out between here and there.
        std::string h;
        if (from.stored_hash(x.userid, h) != kx::DbResult::ok) return say(FAILED, from.error());
        hashes.push_back(h);
    }

    kx::PgStore to;
    if (!to.open(a.words[1])) return say(FAILED, to.error());
    std::vector<kx::Account> there;
    if (to.list(there) != kx::DbResult::ok) return say(FAILED, to.error());
    // User-IDs are compared without regard to case, so "Anna7" in the source and "ANNA7" in the
    // target are one account and it is skipped. The cast is needed because tolower is undefined
    // for negative values.
    auto key = [](std::string s) {
        for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::set<std::string> have;
    for (const kx::Account &x : there) have.insert(key(x.userid));
    size_t skip = 0;
    // Counts and names the skipped accounts before anything is written, so a dry run and a real
    // run list the same ones.
    for (const kx::Account &x : all)
        if (have.count(key(x.userid))) {
            printf("skipped: %s is in the target already\n", x.userid.c_str());
            skip++;
        }
    // The target has been opened and listed by now, so a dry run also shows that the connection
    // string works; it ends before the transaction begins.
    if (a.dryrun) {
        printf("%zu account(s) in %s; %zu would be copied, %zu skipped; %zu in the target now\n",
               all.size(), path.c_str(), all.size() - skip, skip, there.size());
        return OK;
    }
    if (!to.begin()) return say(FAILED, to.error());
    size_t copied = 0;
    for (size_t i = 0; i < all.size(); i++) {
        if (have.count(key(all[i].userid))) continue;
        kx::DbResult r = to.copy_in(all[i], hashes[i]);
        // Only a plain error stops the loop at once. Another result, such as a User-ID taken in
        // the target since the list was read, is just not counted and is caught by the comparison
        // after the loop.
        if (r == kx::DbResult::error) {
            to.rollback();
            return say(FAILED, all[i].userid + ": " + to.error() + "; nothing copied");
        }
        if (r == kx::DbResult::ok) copied++;
    }
    // With 10 accounts and 3 skipped, 7 must have been copied; if one was not, 6 differs from 7
    // and the whole transaction is taken back. The target so gets all of the missing accounts or
    // none.
    if (copied != all.size() - skip) {
        to.rollback();
        return say(FAILED, "count check: " + std::to_string(copied) + " copied of " +
                               std::to_string(all.size() - skip) + "; nothing copied");
    }
    if (!to.commit()) return say(FAILED, to.error() + "; nothing copied");
    // Read back: every copied account with its hash and balance.
    size_t checked = 0;
    // Runs after the commit and reads through the normal calls, so it sees what another host would
    // see. have still holds the target's state from before the copy, so the same accounts are
    // passed over. A difference is reported with status 1; the copies remain.
    for (size_t i = 0; i < all.size(); i++) {
        if (have.count(key(all[i].userid))) continue;
        kx::Account got;
        std::string h;
        if (to.find(all[i].userid, got) == kx::DbResult::ok &&
            to.stored_hash(all[i].userid, h) == kx::DbResult::ok && h == hashes[i] &&
            got.credits == all[i].credits && got.keys == all[i].keys &&
            got.locked == all[i].locked)
            checked++;
    }
    printf("%zu account(s) copied, %zu skipped; %zu checked in the target\n", copied, skip,
           checked);
    if (checked != copied) return say(FAILED, "count check failed: the target differs");
    return OK;
}

} // namespace

int main(int argc, char **argv) {
    Args a;
    for (int i = 1; i < argc; i++) {
        std::string w = argv[i], v;
        // Once the command is kick or broadcast, all that follows is taken as words, so a text
        // such as "--back at noon--" goes out as typed. General options like --data must stand
        // before these two commands; with the others they may stand anywhere.
        bool opt = a.words.empty() || (a.words[0] != "kick" && a.words[0] != "broadcast");
        if (!opt || w.rfind("--", 0) != 0) {
            a.words.push_back(w);
            continue;
        }
        // Split at the first equals sign only, so --database=host=db1 gives the option --database
        // and the value "host=db1".
        size_t eq = w.find('=');
        bool inl = eq != std::string::npos;
        if (inl) {
            v = w.substr(eq + 1);
            w = w.substr(0, eq);
        }
        // Supplies the value of an option in either form: the part after the equals sign, or else
        // the next argument, which it uses up by moving i on. It must be called at most once for
        // each option, and false means that nothing follows.
        auto value = [&]() {
            if (inl) return true;
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        if (w == "--help" && !inl) {
            fputs(usage, stdout);
            return OK;
        } else if (w == "--version" && !inl) {
            printf("kxctl %s\n", KX_VERSION);
            return OK;
        } else if (w == "--stdin" && !inl) {
            a.fromstdin = true;
        } else if (w == "--data") {
            if (!value() || v.empty()) return badusage("--data needs a directory");
            a.data = v;
        } else if (w == "--database") {
            if (!value() || v.empty()) return badusage("--database needs a connection string");
            a.database = v;
        } else if (w == "--dry-run" && !inl) {
            a.dryrun = true;
        } else if (w == "--credits") {
            // number stores straight into a.credits, so the range is tested on the stored value;
            // out of range leaves through badusage before anybody uses it.
            if (!value() || !number(v, a.credits) || a.credits < 0 || a.credits > kx::max_credits)
                return badusage("--credits needs a number from 0 to " +
                                std::to_string(kx::max_credits));
            a.hascredits = true;
        } else if (w == "--audit-log") {
            if (!value() || v.empty()) return badusage("--audit-log needs a file");
            auditpath = v;
        } else if (w == "--signup") {
            // A negative result is the mark for text that is not a duration. Zero is allowed and
            // means that sign-up stays barred until the bar is lifted.
            if (!value() || (a.signupfor = kx::parse_duration(v)) < 0)
                return badusage("--signup needs a DURATION: N, Ns, Nm, Nh, Nd, Nw or forever");
            a.hassignup = true;
        } else if (w == "--keys") {
            // An empty value is accepted, unlike with --data: --keys "" makes an account without
            // keys.
            if (!value()) return badusage("--keys needs key names");
            a.keys = v;
            a.haskeys = true;
        } else {
            return badusage("unknown option " + w);
        }
    }
    if (a.words.empty()) return badusage("no command given");
    // With the signal ignored, a write to a pipe or connection whose other end has gone fails with
    // EPIPE and does not end the process in the middle of a command.
    signal(SIGPIPE, SIG_IGN);

    const std::string &verb = a.words[0];
    // Joins the words from the given index with single blanks. Blanks inside a quoted argument
    // stay as they are, while those the shell took between arguments become one.
    auto rest = [&](size_t from) {
        std::string s;
        for (size_t i = from; i < a.words.size(); i++)
            s += (i > from ? " " : "") + a.words[i];
        return s;
    };
    // Set only after all options are read, because --data may come later on the command line than
    // the place where a default would have been worked out.
    auditpath = auditpath.empty() ? a.data + "/audit.log" : auditpath;
    // A change is made only where its audit line can be written.
    bool asks = verb == "who" || verb == "stats" || verb == "bans" || verb == "accounts" ||
                verb == "show" || (verb == "approve" && a.words.size() == 1) ||
                verb == "migrate";
    if (!asks) {
        // Opens the log with the same flags as audit does, so a missing directory or permission
        // shows before the change is made. The file is created if need be and closed again; audit
        // opens it anew for the line itself.
        int fd = open(auditpath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0)
            return say(FAILED, "cannot write the audit log " + auditpath + ": " + strerror(errno) +
                                   "; nothing changed (give --data or --audit-log)");
        close(fd);
    }
    // approve and the ban commands are dealt with before the purely server and account commands
    // because they do both: the server when it runs, the database when it does not.
    if (verb == "approve") {
        if (a.fromstdin || a.hascredits || a.haskeys || a.hassignup)
            return badusage(verb + ": option not taken by this command");
        return approvecmd(a.data, a.words);
    }
    if (verb == "ban" || verb == "unban" || verb == "bans") {
        if (a.fromstdin || a.hascredits || a.haskeys || a.hassignup)
            return badusage(verb + ": option not taken by this command");
        return bancmd(a.data, a.words);
    }
    bool server = verb == "who" || verb == "stats" || verb == "kick" || verb == "broadcast" ||
                  verb == "shutdown" || verb == "reload";
    if (server) {
        if ((verb == "broadcast" && a.words.size() > 1) || (verb == "kick" && a.words.size() > 2)) {
            // The request is one line, which the server takes whole or not at all.
            std::string line = rest(0);
            // head is the part of the request before TEXT: 9 + 1 = 10 bytes for "broadcast ", and
            // 4 + 1 + 2 + 1 = 8 for "kick 12 ". Subtracting it lets the message speak of the text
            // the user typed and not of the whole line.
            size_t head = verb.size() + 1 + (verb == "kick" ? a.words[1].size() + 1 : 0);
            if (line.size() > kx::control_linecap && head < kx::control_linecap)
                return badusage(verb + ": TEXT has " + std::to_string(line.size() - head) +
                                " bytes; at most " + std::to_string(kx::control_linecap - head) +
                                " fit");
        }
        if (a.fromstdin || a.hascredits || a.haskeys || a.hassignup)
            return badusage(verb + ": option not taken by this command");
        // kick --ban DURATION: the options come before the call named.
        int64_t banfor = -1;
        if (verb == "kick" && a.words.size() > 1 && a.words[1].rfind("--ban", 0) == 0) {
            std::vector<std::string> &w = a.words;
            std::string d;
            // Both spellings are taken out of the words, two for "--ban 10m" and one for
            // "--ban=10m", so that afterwards words[1] is the channel or User-ID as in a plain
            // kick. The argument count and rest(1) below depend on that.
            if (w[1] == "--ban" && w.size() > 2) {
                d = w[2];
                w.erase(w.begin() + 1, w.begin() + 3);
            } else if (w[1].rfind("--ban=", 0) == 0) {
                d = w[1].substr(6);
                w.erase(w.begin() + 1);
            } else {
                return badusage("kick: --ban needs a DURATION");
            }
            banfor = kx::parse_duration(d);
            // Zero is refused along with faulty text, because a length of 0 stands for a ban
            // without end elsewhere.
            if (banfor <= 0)
                return badusage("kick: --ban DURATION is N, Ns, Nm, Nh, Nd or Nw, at most ten years");
        }
        size_t n = a.words.size() - 1;
        if (((verb == "who" || verb == "stats" || verb == "reload") && n != 0) || (verb == "kick" && n < 1) ||
            (verb == "broadcast" && n < 1) || (verb == "shutdown" && n != 1))
            return badusage(verb + ": wrong number of arguments");
        // Checked here as well, so that a mistyped time gets an answer even when no server is
        // running.
        if (verb == "shutdown" && a.words[1] != "cancel" && kx::shutdown_seconds(a.words[1]) < 0)
            return badusage("shutdown: TIME is N or Nm minutes, Ns seconds or now, at most 24 "
                            "hours; or cancel");
        std::string line = rest(0);
        // The newline marks the end of a request, so text with one inside would reach the server
        // as more than one line.
        if (line.find_first_of("\r\n") != std::string::npos)
            return badusage("a line end cannot be part of a command");
        // An empty what marks a question, for which servercmd writes no audit line.
        std::string what = verb == "who" || verb == "stats" ? "" : line;
        if (banfor > 0) {
            // "kick --ban 10m 5 bye" is sent as "kickban 600 NAME 5 bye", with the name cut to one
            // word as in bancmd, and is logged as "kick --ban 600s 5 bye".
            std::string by = osuser();
            line = "kickban " + std::to_string(banfor) + " " + by.substr(0, by.find(' ')) + " " +
                   rest(1);
            what = "kick --ban " + std::to_string(banfor) + "s " + rest(1);
        }
        return servercmd(a.data, verb, line, what);
    }
    if (a.dryrun && verb != "migrate") return badusage("--dry-run is an option of migrate only");
    if (verb == "migrate") return migrate(a);
    bool created = false;
    int rc = accountcmd(a, created);
    // A database root creates belongs to the data directory's owner, the
    // server's user, who could not open it otherwise.
    struct stat dir;
    // Done only for a database this run set out to create, so the owner of an existing one is left
    // alone. A failure replaces the command's own status, since the server could not use the file.
    if (created && geteuid() == 0 && stat(a.data.c_str(), &dir) == 0 &&
        chown((a.data + "/kxserver.db").c_str(), dir.st_uid, dir.st_gid) < 0)
        return say(FAILED, a.data + "/kxserver.db: " + strerror(errno));
    return rc;
}
