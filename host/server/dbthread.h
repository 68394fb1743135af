// The accounts database's own thread: charges are journaled and stored there,
// never on the event loop, and what became of each comes back to the loop as
// a note through a pipe.  A write that fails (another process holds the write
// lock, the disk is full) is retried until it lands; the journal keeps it
// meanwhile, across a stop or a kill.
#ifndef HOST_DBTHREAD_H
#define HOST_DBTHREAD_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/server/accounts.h"
#include "host/server/journal.h"

struct event;
struct event_base;

namespace kx {

// A question for the database from the loop, answered by a note.
struct DbAsk {
    enum Op {
        balance, // the balance once every charge of the user queued so far is stored
        lookup,  // the account and its password hash (a dummy hash when none)
        create,  // a new account with hash, keys and credits; retried while
                 // the database cannot take it, for a while
    };
    Op op = balance;
    int64_t token = 0; // the asker's, given back in the answer
    int chan = -1;     // likewise
    std::string userid;
    std::string hash, keys; // create
    int64_t credits = 0, now = 0;
    // balance of a log-on on several hosts: first claims the User-ID for chan;
    // the answer is exists (why: the host that has it) when a live host has it
    bool claim = false;
    std::chrono::steady_clock::time_point until{}; // create: give up then
};

// What became of a charge, told to the loop in the order it happened.
struct ChargeNote {
    enum Kind {
        stored,    // stored now; balance is the account's balance after it
        deferred,  // the first write failed (why); retried until it lands
        lost,      // cannot be stored: the account is gone (why)
        recovered, // found in the journal at start, stored before: its audit
                   // line may be missing
        trouble,   // no charge: the journal or a write failed (why), for the console
        answer,    // no charge: the answer to an ask (charge.seq is its token)
        journal,   // no charge: the journal vanished or was replaced, and what
                   // was done (why), for the console and the audit log
    };
    Kind kind = stored;
    Charge charge;
    int64_t balance = 0;
    bool journaled = true;
    // answer: the ask's op, the result (ok, notfound, exists, error), the
    // account and (lookup) the hash to check a password against
    DbAsk::Op op = DbAsk::balance;
    int chan = -1;
    DbResult res = DbResult::ok;
    Account account;
    std::string hash; // deferred: false when the journal could not take it
    std::string why;
};

using NoteFn = void (*)(ChargeNote note);

class DbThread {
  public:
    // Bytes of journal allocated ahead at start.
    static constexpr size_t journalsize = 1 << 20;
    // A write waits this long for another process's lock before it is
    // deferred; the thread stays free to stop meanwhile.
    static constexpr int busy_ms = 200;
    // Deferred writes are tried again this often.
    static constexpr std::chrono::milliseconds retry{500};
    // The journal is checked to be still under its name this often, at least.
    static constexpr std::chrono::seconds journalcheck{1};
    // Bytes of journal in use past which it is written again with only the
    // charges still open (when they are a small part of it).
    static constexpr size_t compactat = 64 << 10;

    DbThread() = default;
    DbThread(const DbThread &) = delete;
    DbThread &operator=(const DbThread &) = delete;
    ~DbThread() { stop(); }

    // Opens its own connection to the database and the journal and starts
    // the thread; charges in the journal not yet stored are stored first
    // (replayed() lists them).  At most cap charges and touches may wait.
    // False with err when it cannot.  db is a SQLite file.
    bool start(const std::string &db, const std::string &journal, size_t cap, NoteFn fn,
               std::string &err);
    // The same on store, a store not yet open, opened at where.
    bool start(std::unique_ptr<Store> store, const std::string &where, const std::string &journal,
               size_t cap, NoteFn fn, std::string &err);
    // The event base whose loop gets the notes; once per start.
    bool attach(event_base *base);
    bool attached() const { return ready_ != nullptr; }
    // The charges found in the journal at start and not yet stored.
    const std::vector<Charge> &replayed() const { return replayed_; }
    // What the journal's reading at start found damaged and skipped, and how
    // many intact charges it kept.
    const std::vector<std::string> &journal_damage() const { return damage_; }
    size_t journal_kept() const { return kept_; }
    // The seq after every charge made so far, the journal's included.
    int64_t nextseq() const { return nextseq_; }

    // Queues a charge (its seq from nextseq, ascending); false when the queue
    // is full or the thread is not running.
    bool charge(Charge c);
    // Records the time of a log-on or log-off; best effort, retried.
    bool touch(const std::string &userid, int64_t now);
    // The user on chan is no longer on line, or went into or out of the
    // teleconference (several hosts); best effort, retried.
    bool release(const std::string &userid, int chan);
    bool place(const std::string &userid, int chan, bool tele);
    // Queues a question; false when the queue is full or the thread is not
    // running.  A create waits at most createwait for a lock to go.
    bool ask(DbAsk a);
    static constexpr std::chrono::seconds createwait{10};
    // The charge's audit line is written: once every charge in the journal is
    // stored and audited, the journal is emptied.
    void audited(int64_t seq);
    // Delivers the notes ready now; with a wait, first waits for one until
    // then (for the stop, when the loop no longer runs).
    void poll(std::chrono::steady_clock::time_point until);
    // Charges queued or deferred, not yet stored.
    size_t unstored();
    // Stops the thread after its current write; what is not stored stays in
    // the journal.  Notes not delivered are dropped.
    void stop();

  private:
    void work();
    void pass(std::unique_lock<std::mutex> &lk);
    void note(ChargeNote n); // under mu_
    void mindjournal(std::vector<ChargeNote> &out);
    void compact(std::vector<ChargeNote> &out, size_t from);
    static void readycb(int fd, short what, void *arg);
    void deliver();

    std::unique_ptr<Store> db_; // used only on the thread once it runs
    Journal journal_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Under mu_:
    std::deque<Charge> incoming_;
    std::vector<std::pair<std::string, int64_t>> touches_;
    struct Presence {
        std::string userid;
        int chan;
        int what; // 0 released, 1 out of the teleconference, 2 into it
    };
    std::vector<Presence> presence_;
    std::vector<DbAsk> asked_;
    std::vector<int64_t> acked_;
    std::deque<ChargeNote> notes_;
    size_t waiting_ = 0; // charges queued or deferred
    bool stopping_ = false;

    // The thread's own:
    std::vector<Charge> pending_;      // journaled (or not), not stored; by seq
    std::vector<Charge> unaudited_;    // stored, audit line not yet written
    std::vector<int64_t> unjournaled_; // pending charges the journal could not take
    std::vector<DbAsk> asking_;        // asks not yet answered
    std::chrono::steady_clock::time_point retry_at_;
    bool failing_ = false;

    std::vector<Charge> replayed_;
    std::vector<std::string> damage_;
    size_t kept_ = 0;
    bool journal_trouble_ = false; // the journal could not be made again; told
    bool compactfailed_ = false;   // its last rewrite failed; told
    int64_t nextseq_ = 1;
    size_t cap_ = 0;
    NoteFn fn_ = nullptr;
    int pipe_[2] = {-1, -1};
    event *ready_ = nullptr;
};

} // namespace kx

#endif
