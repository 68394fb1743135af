// The accounts database's thread: each pass journals the charges that came
// in, stores every charge not yet stored in one transaction, and tells the
// loop what became of them; a failed write is tried again every half second.
#include "host/server/dbthread.h"
#include "host/server/metrics.h"

#include <event2/event.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <system_error>

namespace kx {

namespace {
// A database call's time, for the figures.
void timed(std::chrono::steady_clock::time_point t0) {
    time_db(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count());
}
} // namespace

// Wraps the plain SQLite case: the other start does all the work, and db becomes the path its
// store is opened at.
bool DbThread::start(const std::string &db, const std::string &journal, size_t cap, NoteFn fn,
                     std::string &err) {
    return start(std::make_unique<SqliteStore>(), db, journal, cap, fn, err);
}

bool DbThread::start(std::unique_ptr<Store> store, const std::string &where,
                     const std::string &journal, size_t cap, NoteFn fn, std::string &err) {
    // A start on a running object is a restart. stop() joins the old thread and empties every
    // queue, so nothing of the earlier run mixes with what the journal yields below.
    stop();
    if (cap < 1 || !fn || !store) {
        err = "bad arguments";
        return false;
    }
    db_ = std::move(store);
    if (!db_->open(where)) {
        err = db_->error();
        return false;
    }
    db_->busy_timeout(busy_ms);
    std::vector<Charge> kept;
    int64_t last = 0;
    // The comma expression takes the store's error text only when last_charge is what failed; when
    // the journal fails first, the short circuit leaves the message that its open put in err.
    if (!journal_.open(journal, journalsize, kept, err) ||
        (db_->last_charge(last) != DbResult::ok && (err = db_->error(), true))) {
        if (db_) db_->close();
        journal_.close();
        return false;
    }
    if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) < 0) {
        pipe_[0] = pipe_[1] = -1;
        err = "cannot make a pipe";
        if (db_) db_->close();
        journal_.close();
        return false;
    }
    // Sorts the journal's charges by whether the database has them: a seq up to last is stored and
    // lacks at most its audit line. With last 7 and charges 6, 7 and 9 in the journal, 6 and 7 go
    // out as recovered notes and wait in unaudited_, 9 goes to pending_, and nextseq_ becomes 10.
    // Numbering past the highest of both keeps a new charge from being taken for a stored one at a
    // later start.
    int64_t top = last;
    for (Charge &c : kept) {
        top = std::max(top, c.seq);
        if (c.seq <= last) {
            ChargeNote n;
            n.kind = ChargeNote::recovered;
            n.charge = c;
            notes_.push_back(std::move(n));
            unaudited_.push_back(c);
        } else {
            pending_.push_back(c);
        }
    }
    // pending_ stays in ascending seq from here on, since pass() appends new charges behind these
    // and their numbers are higher.
    std::sort(pending_.begin(), pending_.end(),
              [](const Charge &a, const Charge &b) { return a.seq < b.seq; });
    replayed_ = pending_;
    damage_ = journal_.damaged();
    kept_ = kept.size();
    nextseq_ = top + 1;
    waiting_ = pending_.size();
    cap_ = cap;
    fn_ = fn;
    stopping_ = false;
    // Charges replayed from the journal are stored at the first pass.
    failing_ = !pending_.empty();
    // A retry time of now, with failing_ set, makes the thread's wait end at once and the first
    // pass count as due, though nobody has queued anything.
    retry_at_ = std::chrono::steady_clock::now();
    // The recovered notes were queued without note(), so one byte is put in the pipe by hand. It
    // stays there until the loop is attached, and then makes the event fire straight away.
    if (!notes_.empty()) {
        char b = 1;
        ssize_t k = write(pipe_[1], &b, 1);
        (void)k;
    }
    try {
        // Everything the thread reads is set before this line, which is why start can write those
        // fields without mu_. Fields set later would need the lock or would race with work().
        thread_ = std::thread(&DbThread::work, this);
    } catch (const std::system_error &) {
        err = "cannot start the accounts thread";
        stop();
        return false;
    }
    return true;
}

// Needs a running thread, because the pipe exists only between start and stop. If the event cannot
// be added it is freed and ready_ goes back to null, so attached() tells the truth and another
// attach can be tried.
bool DbThread::attach(event_base *base) {
    if (!thread_.joinable() || ready_ || !base) return false;
    ready_ = event_new(base, pipe_[0], EV_READ | EV_PERSIST, readycb, this);
    if (ready_ && event_add(ready_, nullptr) == 0) return true;
    if (ready_) event_free(ready_);
    ready_ = nullptr;
    return false;
}

// The loop's side of a charge: it only queues under mu_ and wakes the thread, so the caller never
// waits for the disk. On false nothing was queued and the caller still has the charge to deal
// with.
bool DbThread::charge(Charge c) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!thread_.joinable() || stopping_ || incoming_.size() >= cap_) return false;
        // Moves only upwards: seq 12 makes the next one 13, while a lower seq leaves nextseq_ as
        // it is.
        nextseq_ = std::max(nextseq_, c.seq + 1);
        incoming_.push_back(std::move(c));
        waiting_++;
    }
    cv_.notify_one();
    return true;
}

// Touches are not journaled. They live in memory until a pass writes them, and those still waiting
// at a stop are dropped.
bool DbThread::touch(const std::string &userid, int64_t now) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!thread_.joinable() || stopping_ || touches_.size() >= cap_) return false;
        touches_.emplace_back(userid, now);
    }
    cv_.notify_one();
    return true;
}

// Shares one queue with place(), so a release and a place for the same user reach the database in
// the order they were asked for.
bool DbThread::release(const std::string &userid, int chan) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!thread_.joinable() || stopping_ || presence_.size() >= cap_) return false;
        presence_.push_back({userid, chan, 0});
    }
    cv_.notify_one();
    return true;
}

bool DbThread::place(const std::string &userid, int chan, bool tele) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!thread_.joinable() || stopping_ || presence_.size() >= cap_) return false;
        presence_.push_back({userid, chan, tele ? 2 : 1});
    }
    cv_.notify_one();
    return true;
}

bool DbThread::ask(DbAsk a) {
    // The deadline runs from the asking, not from the first attempt, so time spent in the queue
    // counts against createwait.
    if (a.op == DbAsk::create) a.until = std::chrono::steady_clock::now() + createwait;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!thread_.joinable() || stopping_ || asked_.size() >= cap_) return false;
        asked_.push_back(std::move(a));
    }
    cv_.notify_one();
    return true;
}

// Has no cap, unlike the other queues: an acknowledgement dropped here would leave its charge in
// unaudited_ and keep the journal from being emptied. The thread takes the seq out of unaudited_
// at its next pass.
void DbThread::audited(int64_t seq) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        acked_.push_back(seq);
    }
    cv_.notify_one();
}

// Counts a charge from charge() until the pass that stores it, wherever it waits: three in
// incoming_ and two deferred in pending_ give 5.
size_t DbThread::unstored() {
    std::lock_guard<std::mutex> lk(mu_);
    return waiting_;
}

// Can be called again, or without a start: with no thread to join and both pipe ends at -1 it
// merely clears empty containers. The join must come before the rest, since the thread uses the
// store, the journal and the pipe without asking whether they are still open.
void DbThread::stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
        // The thread's last words (charges it could not keep) still count.
        if (fn_) deliver();
    }
    // The event goes before its descriptor is closed; otherwise the event loop would still watch a
    // number that the next opened file could be given.
    if (ready_) event_free(ready_);
    ready_ = nullptr;
    for (int &fd : pipe_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    if (db_) db_->close();
    journal_.close();
    incoming_.clear();
    touches_.clear();
    presence_.clear();
    acked_.clear();
    notes_.clear();
    pending_.clear();
    asked_.clear();
    asking_.clear();
    unaudited_.clear();
    unjournaled_.clear();
    replayed_.clear();
    damage_.clear();
    waiting_ = 0;
    fn_ = nullptr;
}

void DbThread::note(ChargeNote n) {
    notes_.push_back(std::move(n));
    char b = 1;
    ssize_t k = write(pipe_[1], &b, 1); // a full pipe already holds a wake-up
    (void)k;
}

void DbThread::work() {
    std::unique_lock<std::mutex> lk(mu_);
    // The journal looked at outside the lock, and what it tells noted.
    auto mind = [&] {
        lk.unlock();
        std::vector<ChargeNote> out;
        mindjournal(out);
        lk.lock();
        for (ChargeNote &n : out)
            note(std::move(n));
    };
    for (;;) {
        // Touches and presence do not count while failing_ is set, because pass() leaves them
        // queued until the retry is due; counting them would make the thread spin. Charges, asks
        // and acknowledgements are taken by every pass, so they always wake it.
        auto ready = [this] {
            return stopping_ || !incoming_.empty() || !acked_.empty() || !asked_.empty() ||
                   (!failing_ && (!touches_.empty() || !presence_.empty())) ||
                   (failing_ && std::chrono::steady_clock::now() >= retry_at_);
        };
        // At least once a second, so that a journal gone is noticed at once.
        auto until = std::chrono::steady_clock::now() + journalcheck;
        // A retry half a second away must not sleep out the full second of the journal check.
        if (failing_) until = std::min(until, retry_at_);
        if (!cv_.wait_until(lk, until, ready) && !stopping_) {
            mind();
            continue;
        }
        if (stopping_) break;
        pass(lk);
    }
    mind();
    // Audit lines written since the last pass: an empty journal is left empty.
    for (int64_t s : acked_)
        std::erase_if(unaudited_, [s](const Charge &c) { return c.seq == s; });
    acked_.clear();
    if (pending_.empty() && unaudited_.empty() && journal_.used() > 0) {
        std::string err;
        lk.unlock();
        journal_.reset(err);
        lk.lock();
    } else {
        // What the next start reads: only the charges still open.
        lk.unlock();
        std::vector<ChargeNote> out;
        // A floor of 0 lifts the minimum size for this last rewrite, but the quarter rule in
        // compact() still holds: with 400 bytes used and open charges of 150 bytes, the journal is
        // left as it is.
        compact(out, 0);
        lk.lock();
        for (ChargeNote &n : out)
            note(std::move(n));
    }
    // Charges the journal could not take are lost with the process: one more
    // try, then the console hears of each.
    if (!unjournaled_.empty()) {
        std::vector<Charge> left;
        // Only charges still in pending_ matter. If compact() has just rewritten the journal, it
        // cleared unjournaled_ and this step is not reached.
        for (const Charge &c : pending_)
            if (std::find(unjournaled_.begin(), unjournaled_.end(), c.seq) != unjournaled_.end())
                left.push_back(c);
        lk.unlock();
        std::string err;
        bool kept = journal_.append(left, err);
        lk.lock();
        if (!kept)
            for (const Charge &c : left) {
                ChargeNote n;
                n.kind = ChargeNote::trouble;
                n.charge = c;
                n.journaled = false;
                n.why = "not stored and not in the journal (" + err + ")";
                note(std::move(n));
            }
    }
}

// The journal under its name must be the one written: one removed, or
// another file put in its place, is made again at once with every charge not
// yet stored or audited.  Runs on the thread, without mu_.
void DbThread::mindjournal(std::vector<ChargeNote> &out) {
    Journal::State st = journal_.state();
    if (st == Journal::State::ours) {
        // Clearing the flag once the journal is in place again lets a later loss be reported anew.
        journal_trouble_ = false;
        return;
    }
    // Stored charges without an audit line go in as well: after a kill, the journal is where the
    // next start learns that such a line may be missing.
    std::vector<Charge> keep = pending_;
    keep.insert(keep.end(), unaudited_.begin(), unaudited_.end());
    std::sort(keep.begin(), keep.end(),
              [](const Charge &a, const Charge &b) { return a.seq < b.seq; });
    std::string what = journal_.path() + (st == Journal::State::vanished
                                              ? " vanished while the server ran"
                                              : " was replaced by another file while the server "
                                                "ran (that file is kept as " +
                                                    journal_.path() + ".replaced, unread)");
    std::string err;
    ChargeNote n;
    n.kind = ChargeNote::journal;
    if (journal_.recreate(keep, journalsize, err)) {
        // The new file holds all of pending_, so charges that an earlier append could not take are
        // now journaled too.
        unjournaled_.clear();
        n.why = what + "; made again with the " + std::to_string(keep.size()) +
                " charge(s) not yet stored or audited";
        journal_trouble_ = false;
        out.push_back(std::move(n));
    } else if (!journal_trouble_) {
        // Told once; tried again at every pass.
        journal_trouble_ = true;
        n.why = what + "; it cannot be made again (" + err + "): " + std::to_string(keep.size()) +
                " charge(s) are kept in memory only";
        out.push_back(std::move(n));
    }
}

// Under steady use the journal may never be wholly done at the end of a
// pass: once it holds at least from bytes and far more than the charges still
// open, it is written again with only those, so that a start replays few and
// finds their audit lines near the end of the log.  On the thread, without mu_.
void DbThread::compact(std::vector<ChargeNote> &out, size_t from) {
    // An empty journal has nothing to shrink, whatever the floor is.
    if (journal_.used() == 0 || journal_.used() < from) return;
    std::vector<Charge> keep = pending_;
    keep.insert(keep.end(), unaudited_.begin(), unaudited_.end());
    size_t bytes = 0;
    for (const Charge &c : keep)
        bytes += Journal::format(c).size();
    // Rewriting pays only when most of the file is finished charges. At 65536 bytes used the limit
    // is 16384: open charges of 20000 bytes leave the file alone, while 3000 bytes bring a
    // rewrite.
    if (bytes >= journal_.used() / 4) return;
    std::sort(keep.begin(), keep.end(),
              [](const Charge &a, const Charge &b) { return a.seq < b.seq; });
    std::string err;
    if (journal_.recreate(keep, journalsize, err)) {
        unjournaled_.clear();
        compactfailed_ = false;
    } else if (!compactfailed_) {
        compactfailed_ = true;
        ChargeNote n;
        n.kind = ChargeNote::trouble;
        n.why = "cannot write the journal again with only its open charges: " + err;
        out.push_back(std::move(n));
    }
}

// One pass; mu_ is held on entry and exit, not during the disk's work.
void DbThread::pass(std::unique_lock<std::mutex> &lk) {
    std::vector<Charge> fresh(std::make_move_iterator(incoming_.begin()),
                              std::make_move_iterator(incoming_.end()));
    incoming_.clear();
    // Read once, so that every decision of this pass about retries and deadlines rests on the same
    // moment, however long the disk takes.
    auto now = std::chrono::steady_clock::now();
    bool due = !failing_ || now >= retry_at_;
    std::vector<std::pair<std::string, int64_t>> touches;
    std::vector<Presence> presence;
    // Before the retry is due these stay in their queues, where they still count against the cap.
    if (due) {
        touches.swap(touches_);
        presence.swap(presence_);
    }
    // Asks are taken under the same lock as the charges above, so any charge queued before a
    // balance ask is in pending_ by the time the ask is looked at.
    for (auto &a : asked_)
        asking_.push_back(std::move(a));
    asked_.clear();
    for (int64_t s : acked_)
        std::erase_if(unaudited_, [s](const Charge &c) { return c.seq == s; });
    acked_.clear();
    lk.unlock();

    std::vector<ChargeNote> out;
    std::string err;
    // Must precede the append: a journal whose name is gone would take the new charges into a file
    // that no later start can find.
    mindjournal(out);
    // The journal comes before the database, so a process killed between the two finds the charge
    // again at its next start. A failed append does not hold the charges back; they are still
    // stored from memory below.
    if (!fresh.empty() && !journal_.append(fresh, err)) {
        ChargeNote n;
        n.kind = ChargeNote::trouble;
        n.why = "the journal cannot take " + std::to_string(fresh.size()) + " charge(s): " + err +
                "; they are kept in memory only";
        out.push_back(std::move(n));
        for (const Charge &c : fresh)
            unjournaled_.push_back(c.seq);
    }
    for (Charge &c : fresh)
        pending_.push_back(std::move(c));
    // The new charges are the last nfresh entries of pending_, which is how the deferred notes
    // below pick them out.
    size_t nfresh = fresh.size();

    size_t done = 0;
    bool failed = false;
    if (!pending_.empty() && due) {
        std::vector<Applied> res;
        auto t0 = std::chrono::steady_clock::now();
        // All pending charges go in one call, and on failure all of them stay pending for the next
        // try.
        DbResult applied = db_->apply(pending_, res);
        timed(t0);
        if (applied == DbResult::ok) {
            for (size_t i = 0; i < pending_.size() && i < res.size(); i++) {
                ChargeNote n;
                n.charge = std::move(pending_[i]);
                // The store already had this charge, so it goes out as recovered, and its note
                // carries no balance.
                if (res[i].already) {
                    n.kind = ChargeNote::recovered;
                } else if (!res[i].found) {
                    n.kind = ChargeNote::lost;
                    n.why = "no account " + n.charge.userid;
                } else {
                    n.kind = ChargeNote::stored;
                    n.balance = res[i].balance;
                }
                // Entered before the note can reach the loop, so the loop's audited() for this seq
                // finds it here. Lost and recovered charges wait for their audit lines too. The
                // copy must be made before n is moved away.
                unaudited_.push_back(n.charge);
                out.push_back(std::move(n));
            }
            done = pending_.size();
            pending_.clear();
            unjournaled_.clear();
        } else {
            // Deferred: those the loop has not heard of yet are told so.
            size_t from = failing_ ? pending_.size() - nfresh : 0;
            // With five pending, two of them new, a repeated failure starts at 3 and tells only of
            // the new two; the other three are not announced again every half second.
            for (size_t i = from; i < pending_.size(); i++) {
                ChargeNote n;
                n.kind = ChargeNote::deferred;
                n.charge = pending_[i];
                n.why = db_->error();
                n.journaled = std::find(unjournaled_.begin(), unjournaled_.end(),
                                        pending_[i].seq) == unjournaled_.end();
                out.push_back(std::move(n));
            }
            failed = true;
        }
    } else if (!due) {
        // Between retries the database is not tried at all. The new charges are told as deferred
        // with the store's last error, since the loop would otherwise hear nothing of them until
        // they land.
        for (size_t i = pending_.size() - nfresh; i < pending_.size(); i++) {
            ChargeNote n;
            n.kind = ChargeNote::deferred;
            n.charge = pending_[i];
            n.why = db_->error();
            n.journaled = std::find(unjournaled_.begin(), unjournaled_.end(), pending_[i].seq) ==
                          unjournaled_.end();
            out.push_back(std::move(n));
        }
    }

    std::vector<std::pair<std::string, int64_t>> again;
    for (auto &t : touches) {
        bool bad = failed;
        // After one failure the rest are put back untried. Each attempt can wait busy_ms for the
        // same lock, so fifty touches would otherwise hold the thread for up to ten seconds.
        if (!bad) {
            auto t0 = std::chrono::steady_clock::now();
            bad = db_->touch(t.first, t.second) == DbResult::error;
            timed(t0);
        }
        if (bad) {
            again.push_back(t);
            failed = true;
        }
    }
    // Once one fails, it and all that follow are kept in order; sending a later one past it could
    // let an old release undo a newer place.
    std::vector<Presence> unsent;
    for (auto &p : presence) {
        DbResult r = failed        ? DbResult::error
                     : p.what == 0 ? db_->release(p.userid, p.chan)
                                   : db_->place(p.userid, p.chan, p.what == 2);
        if (r == DbResult::error) {
            unsent.push_back(std::move(p));
            failed = true;
        }
    }
    // Reads are not held up by another process's write lock; a balance waits
    // for the user's charges, a create for the lock to go (when due).
    std::vector<DbAsk> still;
    for (DbAsk &a : asking_) {
        ChargeNote n;
        n.kind = ChargeNote::answer;
        n.op = a.op;
        n.chan = a.chan;
        n.charge.seq = a.token;
        n.charge.userid = a.userid;
        auto t0 = std::chrono::steady_clock::now();
        if (a.op == DbAsk::balance) {
            // User-IDs are compared without regard to case, so a charge made under another
            // spelling still holds the balance back.
            bool owes = std::any_of(pending_.begin(), pending_.end(), [&](const Charge &c) {
                return strcasecmp(c.userid.c_str(), a.userid.c_str()) == 0;
            });
            if (owes) {
                still.push_back(std::move(a));
                continue;
            }
            if (a.claim) {
                n.res = db_->claim(a.userid, a.chan, a.now, n.why);
                // Another host has the user, so the answer goes out with that host in why and
                // without reading the account.
                if (n.res == DbResult::exists) {
                    out.push_back(std::move(n));
                    continue;
                }
            }
            // Without a claim, res still has its default of ok, so the account is read. A failed
            // claim skips the read and is answered as an error.
            if (n.res != DbResult::error) n.res = db_->find(a.userid, n.account);
            n.balance = n.account.credits;
        } else if (a.op == DbAsk::lookup) {
            n.res = db_->stored_hash(a.userid, n.hash);
            if (n.res == DbResult::ok) n.res = db_->find(a.userid, n.account);
        } else {
            // Past its deadline a create is tried once more even between retries, so that the
            // asker gets a definite answer.
            if (!due && now < a.until) {
                still.push_back(std::move(a));
                continue;
            }
            n.res = db_->create_hashed(a.userid, a.hash, a.keys, a.credits, a.now);
            // Setting failed also schedules the retry that brings this ask back. An ask left in
            // asking_ does not wake the thread by itself; it relies on failing_ being set.
            if (n.res == DbResult::error && now < a.until) {
                failed = true;
                still.push_back(std::move(a));
                continue;
            }
            if (n.res == DbResult::ok) n.res = db_->find(a.userid, n.account);
        }
        timed(t0);
        if (n.res == DbResult::error) n.why = db_->error();
        out.push_back(std::move(n));
    }
    asking_.swap(still);

    if (due) {
        // A pass that was not due leaves the failure state and the retry time alone, so a stream
        // of new charges cannot keep pushing the retry back.
        failing_ = failed;
        if (failed) retry_at_ = now + retry;
    }

    // Emptied only when no charge is waiting to be stored or audited, since the reset drops them
    // all at once.
    if (pending_.empty() && unaudited_.empty() && journal_.used() > 0 && !journal_.reset(err)) {
        ChargeNote n;
        n.kind = ChargeNote::trouble;
        n.why = "cannot empty the journal: " + err;
        out.push_back(std::move(n));
    }
    compact(out, compactat);

    lk.lock();
    // Charges queued during the disk's work have already raised waiting_, so the stored number is
    // subtracted rather than the count set anew.
    waiting_ -= std::min(waiting_, done);
    // A failed touch goes back only while there is room; beyond the cap it is dropped.
    for (auto &t : again)
        if (touches_.size() < cap_) touches_.push_back(std::move(t));
    // Before those asked for since: a release stays before the next claim.
    presence_.insert(presence_.begin(), std::make_move_iterator(unsent.begin()),
                     std::make_move_iterator(unsent.end()));
    for (ChargeNote &n : out)
        note(std::move(n));
}

void DbThread::readycb(int fd, short, void *arg) {
    char scrap[64];
    // The pipe is drained before the notes are taken. A note added in between leaves a fresh byte
    // and brings another call; draining afterwards could swallow that byte and leave the note
    // lying.
    while (read(fd, scrap, sizeof scrap) > 0) {
    }
    static_cast<DbThread *>(arg)->deliver();
}

void DbThread::poll(std::chrono::steady_clock::time_point until) {
    if (pipe_[0] < 0) return;
    // Waits at most one second a call, and not at all when less than a millisecond is left. With
    // 2.5 seconds to go and no note coming, it returns after one second, so a caller waiting for
    // the full time must call again.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() > 0) {
        pollfd p{pipe_[0], POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    }
    char scrap[64];
    while (read(pipe_[0], scrap, sizeof scrap) > 0) {
    }
    deliver();
}

void DbThread::deliver() {
    // The notes are swapped out and handed over without mu_, so fn_ may itself call charge(),
    // ask() or audited(), which lock it. Notes added meanwhile wait for the next delivery.
    std::deque<ChargeNote> ready;
    {
        std::lock_guard<std::mutex> lk(mu_);
        ready.swap(notes_);
    }
    for (ChargeNote &n : ready)
        if (fn_) fn_(std::move(n));
}

} // namespace kx
