// What several hosts on one PostgreSQL database tell each other, on a thread
// and a connection of its own: each host's lease and who is on line at the
// others, and the lines of the one teleconference with the sysop's messages
// (kick, broadcast).  Lines are stored in a table in the order they were
// said and announced with NOTIFY; a host reads every line after the last it
// read, so that one that lost its connection catches up without loss or
// double.  Results reach the event loop as notes through a pipe.
#ifndef HOST_STORE_PGBUS_H
#define HOST_STORE_PGBUS_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct event;
struct event_base;
struct pg_conn;

namespace kx {

// A user on line at another host.
struct RemoteUser {
    std::string userid, host;
    int64_t since = 0; // log-on, seconds since the epoch
    bool tele = false; // in the teleconference
};

// One line between hosts.  kind: "tele" (body: the text every member sees),
// "msg" (body for the user target), "bcast" (body for every caller),
// "kick" (target: the User-ID whose call ends; body: the sysop's text).
struct BusLine {
    int64_t n = 0; // its number once stored
    std::string host, kind, sender, target, body;
};

struct BusNote {
    enum Kind {
        users, // who is on line at the other hosts now (users)
        lines, // lines of other hosts, in order (lines)
        lapsed, // this host's lease ran out: held lists the User-IDs (lower case)
                // it still holds; its other users may be on line elsewhere now
        down,  // the database cannot be reached (why); told once until up again
        up,    // reached again
    };
    Kind kind = users;
    std::vector<RemoteUser> who;
    std::vector<BusLine> got;
    std::vector<std::string> held;
    std::string why;
};

using BusFn = void (*)(BusNote note);

class PgBus {
  public:
    // Lease renewed and others' users read this often.
    static constexpr std::chrono::milliseconds beat{2000};
    // Lines kept in the table this long, for hosts that catch up.
    static constexpr int keep_s = 600;
    // Lines waiting to be stored while the database is away, at most.
    static constexpr size_t maxqueue = 4096;

    PgBus() = default;
    PgBus(const PgBus &) = delete;
    PgBus &operator=(const PgBus &) = delete;
    ~PgBus() { stop(); }

    // Connects (conninfo) as host and starts the thread; lines are read from
    // those stored after now.  False with err when it cannot.
    bool start(const std::string &conninfo, const std::string &host, BusFn fn, std::string &err);
    bool attach(event_base *base);
    bool running() const { return thread_.joinable(); }
    // Queues a line to store; false when the queue is full.
    bool post(BusLine l);
    // The thread's last notes are dropped.
    void stop();

  private:
    void work();
    bool connect();
    bool store(std::vector<BusLine> &batch);
    bool fetch();
    bool renew();
    void note(BusNote n);
    static void readycb(int fd, short what, void *arg);

    std::string conninfo_, host_, src_;
    BusFn fn_ = nullptr;
    pg_conn *conn_ = nullptr; // the thread's
    int64_t last_ = 0;        // the thread's: number of the last line read
    uint64_t count_ = 0;      // the thread's: lines stored by this run
    bool down_ = false;       // the thread's: told down, not yet up
    std::string taken_;       // why the last connect failed: the id is held
    std::chrono::steady_clock::time_point nextbeat_, nextprune_, retry_;

    std::thread thread_;
    std::mutex mu_;
    std::deque<BusLine> out_;       // under mu_
    std::deque<BusNote> notes_;     // under mu_
    bool stopping_ = false;         // under mu_
    int wake_[2] = {-1, -1};        // loop to thread
    int ready_[2] = {-1, -1};       // thread to loop
    event *ev_ = nullptr;
};

} // namespace kx

#endif
