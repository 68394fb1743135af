// Password hashing off the event loop: a few worker threads make and check
// yescrypt hashes, and each result comes back to the loop through a pipe.
#ifndef HOST_HASHPOOL_H
#define HOST_HASHPOOL_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct event;
struct event_base;

namespace kx {

// One hash to make or check.  The pool reads op, the password and stored, and
// writes ok and hash; the other fields are the submitter's own.
struct HashJob {
    static constexpr size_t pwcap = 256; // bytes of a password, its NUL included
    enum Op { make, check };

    HashJob() = default;
    HashJob(const HashJob &) = delete;
    HashJob &operator=(const HashJob &) = delete;
    ~HashJob() { wipe(); }
    // Copies the password in; false when it does not fit or holds a NUL.
    bool setpassword(std::string_view pw);
    // Overwrites the password; the worker does so once it has hashed it.
    void wipe();
    const char *password() const { return pw_; }

    Op op = check;
    int chan = -1;      // the channel that asked
    uint64_t call = 0;  // the call on it that asked
    bool known = false; // check: stored is the User-ID's own hash, not the dummy
    std::string stored; // check: the hash to check the password against

    bool ok = false;  // make: hash holds a new hash; check: the password matches
    std::string hash; // make: the new hash

  private:
    char pw_[pwcap] = {};
};

using HashDone = void (*)(std::unique_ptr<HashJob> job);

// Jobs run in the order submitted; results are handed to done, on the thread
// that runs the attached event base, in the order they finish.  Everything
// but the workers' own loop runs on that thread.
class HashPool {
  public:
    HashPool() = default;
    HashPool(const HashPool &) = delete;
    HashPool &operator=(const HashPool &) = delete;
    ~HashPool() { stop(); }

    // Starts threads workers; at most cap jobs may be submitted and not yet
    // delivered.  False (nothing left running) when it cannot.
    bool start(int threads, size_t cap, HashDone done);
    // The event base whose loop gets the results; once per start.
    bool attach(event_base *base);
    bool attached() const { return ready_ != nullptr; }
    // Queues the job; false when the pool is full, not started or not
    // attached (the job is then destroyed, its password wiped).
    bool submit(std::unique_ptr<HashJob> job);
    // Jobs submitted whose result has not been delivered.
    size_t inflight() const { return inflight_; }
    // While held, the workers leave queued jobs waiting: a test can then end
    // a call whose check has not run.
    void hold(bool on);
    // Joins the workers; results not yet delivered are dropped, their
    // passwords wiped.  The pool can be started again.
    void stop();

  private:
    void work();
    static void readycb(int fd, short what, void *arg);
    void deliver();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<HashJob>> todo_, done_; // under mu_
    bool stopping_ = false, held_ = false;             // under mu_
    std::vector<std::thread> workers_;
    HashDone done_cb_ = nullptr;
    size_t cap_ = 0, inflight_ = 0;
    int pipe_[2] = {-1, -1}; // workers write a byte for each result
    event *ready_ = nullptr;
};

} // namespace kx

#endif
