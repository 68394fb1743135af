// The password hashing pool: worker threads that each own a crypt scratch
// area, a bounded queue, and a self-pipe that wakes the event loop for each
// result (libevent's base is not touched by the workers).
#include "host/server/hashpool.h"

#include <crypt.h>
#include <event2/event.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "host/server/accounts.h"

namespace kx {

bool HashJob::setpassword(std::string_view pw) {
    wipe();
    if (pw.size() >= pwcap || pw.find('\0') != std::string_view::npos) return false;
    std::memcpy(pw_, pw.data(), pw.size());
    return true;
}

void HashJob::wipe() {
    explicit_bzero(pw_, sizeof pw_);
}

bool HashPool::start(int threads, size_t cap, HashDone done) {
    stop();
    if (threads < 1 || cap < 1 || !done) return false;
    if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) < 0) {
        pipe_[0] = pipe_[1] = -1;
        return false;
    }
    done_cb_ = done;
    cap_ = cap;
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopping_ = false;
        held_ = false;
    }
    try {
        for (int i = 0; i < threads; i++)
            workers_.emplace_back(&HashPool::work, this);
    } catch (const std::system_error &) {
        stop();
        return false;
    }
    return true;
}

bool HashPool::attach(event_base *base) {
    if (workers_.empty() || ready_ || !base) return false;
    ready_ = event_new(base, pipe_[0], EV_READ | EV_PERSIST, readycb, this);
    if (ready_ && event_add(ready_, nullptr) == 0) return true;
    if (ready_) event_free(ready_);
    ready_ = nullptr;
    return false;
}

bool HashPool::submit(std::unique_ptr<HashJob> job) {
    if (!job || !ready_ || inflight_ >= cap_) return false;
    inflight_++;
    {
        std::lock_guard<std::mutex> lk(mu_);
        todo_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

void HashPool::hold(bool on) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        held_ = on;
    }
    cv_.notify_all();
}

void HashPool::stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread &t : workers_)
        t.join();
    workers_.clear();
    // The jobs' destructors wipe their passwords.
    todo_.clear();
    done_.clear();
    if (ready_) event_free(ready_);
    ready_ = nullptr;
    for (int &fd : pipe_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    inflight_ = 0;
    done_cb_ = nullptr;
}

void HashPool::work() {
    std::unique_ptr<crypt_data> cd = std::make_unique<crypt_data>();
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        cv_.wait(lk, [this] { return stopping_ || (!held_ && !todo_.empty()); });
        if (stopping_) break;
        std::unique_ptr<HashJob> job = std::move(todo_.front());
        todo_.pop_front();
        lk.unlock();
        if (job->op == HashJob::make)
            job->ok = make_hash(job->password(), job->hash, *cd);
        else
            job->ok = hash_matches(job->password(), job->stored, *cd);
        job->wipe();
        lk.lock();
        done_.push_back(std::move(job));
        // A full pipe already holds a wake-up, and the loop takes every
        // result at each one.
        char b = 1;
        ssize_t n = write(pipe_[1], &b, 1);
        (void)n;
    }
}

void HashPool::readycb(int fd, short, void *arg) {
    char scrap[64];
    while (read(fd, scrap, sizeof scrap) > 0) {
    }
    static_cast<HashPool *>(arg)->deliver();
}

void HashPool::deliver() {
    std::deque<std::unique_ptr<HashJob>> ready;
    {
        std::lock_guard<std::mutex> lk(mu_);
        ready.swap(done_);
    }
    // done may submit again, or (in a stop) stop the pool.
    for (std::unique_ptr<HashJob> &job : ready) {
        if (!done_cb_) break;
        if (inflight_ > 0) inflight_--;
        done_cb_(std::move(job));
    }
}

} // namespace kx
