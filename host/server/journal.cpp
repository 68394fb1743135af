// The charge journal on disk: checksummed lines in a file allocated ahead,
// appended with pwrite and fdatasync, zeroed when every charge in it is done.
#include "host/server/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace kx {

namespace {

std::string syserr(const char *what) {
    return std::string(what) + ": " + strerror(errno);
}

uint32_t crc(const char *p, size_t n) {
    return static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(p), static_cast<uInt>(n)));
}

// Writes all of [p, p+n) at off; false when any of it is not written.
bool pwriteall(int fd, const char *p, size_t n, size_t off) {
    while (n > 0) {
        ssize_t k = pwrite(fd, p, n, static_cast<off_t>(off));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            if (k == 0) errno = ENOSPC;
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
        off += static_cast<size_t>(k);
    }
    return true;
}

bool zero(int fd, size_t from, size_t to) {
    static const char zeros[4096] = {};
    while (from < to) {
        size_t n = std::min(sizeof zeros, to - from);
        if (!pwriteall(fd, zeros, n, from)) return false;
        from += n;
    }
    return true;
}

void syncdir(const std::string &path) {
    size_t sl = path.find_last_of('/');
    std::string dir = sl == std::string::npos ? "." : sl == 0 ? "/" : path.substr(0, sl);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
}

// A damaged line as the console may show it: printable, and not too long.
std::string shown(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 160)) {
        unsigned char b = static_cast<unsigned char>(c);
        out += b < 0x20 || b >= 0x7f ? '.' : c;
    }
    if (s.size() > 160) out += "...";
    return out;
}

template <typename T> bool field(std::string_view &s, T &out) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return false;
    auto r = std::from_chars(s.data(), s.data() + sp, out);
    if (r.ec != std::errc() || r.ptr != s.data() + sp) return false;
    s.remove_prefix(sp + 1);
    return true;
}

} // namespace

// The longest line format() writes: the fields, their blanks, the text.
constexpr size_t linecap = 9 + 3 * 21 + 64 + Journal::textcap + 1;

std::string Journal::format(const Charge &c) {
    std::string body = std::to_string(c.seq) + ' ' + std::to_string(c.made) + ' ' +
                       std::to_string(c.delta) + ' ' + c.userid + ' ';
    for (char ch : c.text.substr(0, textcap))
        body += (ch == '\n' || ch == '\0') ? '.' : ch;
    char head[16];
    snprintf(head, sizeof head, "%08" PRIx32 " ", crc(body.data(), body.size()));
    return head + body + '\n';
}

bool Journal::parse(const char *p, size_t n, Charge &out) {
    if (n < 10 || p[8] != ' ') return false;
    uint32_t want = 0;
    auto r = std::from_chars(p, p + 8, want, 16);
    if (r.ec != std::errc() || r.ptr != p + 8) return false;
    std::string_view body(p + 9, n - 9);
    if (crc(body.data(), body.size()) != want) return false;
    Charge c;
    if (!field(body, c.seq) || !field(body, c.made) || !field(body, c.delta)) return false;
    size_t sp = body.find(' ');
    if (sp == std::string_view::npos || sp == 0) return false;
    c.userid.assign(body.substr(0, sp));
    c.text.assign(body.substr(sp + 1));
    if (c.seq <= 0) return false;
    out = std::move(c);
    return true;
}

bool Journal::open(const std::string &path, size_t size, std::vector<Charge> &out,
                   std::string &err) {
    close();
    out.clear();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd_ < 0) {
        err = syserr(path.c_str());
        return false;
    }
    struct stat st;
    if (fstat(fd_, &st) < 0) {
        err = syserr(path.c_str());
        close();
        return false;
    }
    size_ = static_cast<size_t>(st.st_size);
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    damaged_.clear();
    // A new file: its name must survive a crash as well as its lines.
    if (size_ == 0) syncdir(path);
    std::string all(size_, '\0');
    size_t got = 0;
    while (got < size_) {
        ssize_t k = pread(fd_, all.data() + got, size_ - got, static_cast<off_t>(got));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += static_cast<size_t>(k);
    }
    all.resize(got);
    // Every sound line up to the last byte in use.  A damaged line (its
    // checksum tells) is skipped alone and blanked out, so that it is told
    // of once; a line end that is damaged leaves two charges in one line,
    // which are told apart by their checksums.  A last line without its end
    // is a write cut short: it never counted, and is zeroed.
    size_t used = all.find_last_not_of('\0');
    used = used == std::string::npos ? 0 : used + 1;
    std::string mended = all;
    size_t pos = 0, lineno = 0;
    auto where = [&](size_t from) {
        return "line " + std::to_string(lineno) + " (byte " + std::to_string(from) + ")";
    };
    while (pos < used) {
        size_t nl = all.find('\n', pos);
        if (nl == std::string::npos || nl >= used) {
            lineno++;
            // Whole but for its line end (cut short just before it, or the
            // end damaged): a charge for all that.
            std::string_view rest(all.data() + pos, used - pos);
            Charge c;
            size_t n = parse(rest.data(), rest.size(), c)        ? rest.size()
                       : parse(rest.data(), rest.size() - 1, c) ? rest.size() - 1
                                                                 : 0;
            if (n > 0) {
                damaged_.push_back(where(pos) + " has lost its line end; its charge is intact "
                                                "and kept");
                out.push_back(std::move(c));
                if (pos + n == mended.size()) mended.push_back('\n');
                mended[pos + n] = '\n';
                pos += n + 1;
                break;
            }
            damaged_.push_back(where(pos) + " is cut short, a write that never completed: " +
                               shown(rest));
            std::fill(mended.begin() + static_cast<std::ptrdiff_t>(pos), mended.end(), '\0');
            break;
        }
        lineno++;
        std::string_view line(all.data() + pos, nl - pos);
        Charge c;
        if (line.find_first_not_of(' ') == std::string_view::npos) {
            // a line blanked out before
        } else if (parse(line.data(), line.size(), c)) {
            out.push_back(std::move(c));
        } else {
            // A charge that begins inside the line: the byte before it was
            // the line end.
            size_t split = std::string_view::npos;
            Charge tail;
            // Lines are at most linecap bytes, so that only the last linecap
            // need be tried.
            size_t first = line.size() > linecap ? line.size() - linecap : 10;
            for (size_t j = std::max<size_t>(first, 10); j + 10 <= line.size(); j++)
                if (parse(line.data() + j, line.size() - j, tail)) {
                    split = j;
                    break;
                }
            size_t bad = split == std::string_view::npos ? line.size() : split - 1;
            Charge head;
            if (split != std::string_view::npos && parse(line.data(), bad, head)) {
                damaged_.push_back(where(pos) + " has a damaged line end; both its charges are "
                                                "intact and kept");
                out.push_back(std::move(head));
            } else {
                damaged_.push_back(where(pos) + " fails its checksum and is skipped: " +
                                   shown(line.substr(0, bad)));
                std::fill(mended.begin() + static_cast<std::ptrdiff_t>(pos),
                          mended.begin() + static_cast<std::ptrdiff_t>(pos + bad), ' ');
            }
            if (split != std::string_view::npos) {
                mended[pos + split - 1] = '\n';
                out.push_back(std::move(tail));
            }
        }
        pos = nl + 1;
    }
    end_ = pos;
    if (mended != all) {
        size_t from = 0;
        while (from < all.size() && mended[from] == all[from])
            from++;
        size_t to = mended.size();
        while (to > from && to <= all.size() && mended[to - 1] == all[to - 1])
            to--;
        if (!pwriteall(fd_, mended.data() + from, to - from, from) || fdatasync(fd_) < 0) {
            err = syserr(path.c_str());
            close();
            return false;
        }
    }
    size_ = std::max(size_, mended.size());
    if (size_ < size && posix_fallocate(fd_, 0, static_cast<off_t>(size)) == 0) size_ = size;
    return true;
}

Journal::State Journal::state() const {
    if (fd_ < 0) return State::ours;
    struct stat st;
    if (stat(path_.c_str(), &st) < 0) return errno == ENOENT ? State::vanished : State::ours;
    return st.st_dev == dev_ && st.st_ino == ino_ ? State::ours : State::replaced;
}

bool Journal::recreate(const std::vector<Charge> &keep, size_t size, std::string &err) {
    if (fd_ < 0) {
        err = "journal not open";
        return false;
    }
    std::string lines;
    for (const Charge &c : keep)
        lines += format(c);
    std::string tmp = path_ + ".new";
    unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        err = syserr(tmp.c_str());
        return false;
    }
    size_t want = std::max(size, lines.size());
    // As at open, a failed allocation is no failure: writes take their room.
    int rc = posix_fallocate(fd, 0, static_cast<off_t>(want));
    (void)rc;
    bool ok = pwriteall(fd, lines.data(), lines.size(), 0) && fdatasync(fd) == 0;
    struct stat st;
    ok = ok && fstat(fd, &st) == 0;
    // A file put in its place is kept aside, not read: its charges are not
    // known to be ours.
    if (ok && state() == State::replaced) {
        std::string aside = path_ + ".replaced";
        if (rename(path_.c_str(), aside.c_str()) != 0) ok = false;
    }
    if (ok && rename(tmp.c_str(), path_.c_str()) != 0) ok = false;
    if (!ok) {
        err = syserr(path_.c_str());
        ::close(fd);
        unlink(tmp.c_str());
        return false;
    }
    syncdir(path_);
    ::close(fd_);
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    end_ = lines.size();
    size_ = static_cast<size_t>(st.st_size);
    return true;
}

void Journal::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    end_ = size_ = 0;
}

bool Journal::room(size_t need, std::string &err) {
    if (need <= size_ - end_) return true;
    // Grows by at least half again, so that few allocations are needed.
    size_t want = std::max(end_ + need, size_ + size_ / 2);
    int rc = posix_fallocate(fd_, 0, static_cast<off_t>(want));
    if (rc == 0) {
        size_ = want;
        return true;
    }
    // Some file systems cannot allocate ahead: the write takes its room.
    if (rc == EOPNOTSUPP || rc == EINVAL) return true;
    errno = rc;
    err = syserr("journal");
    return false;
}

bool Journal::append(const std::vector<Charge> &charges, std::string &err) {
    if (fd_ < 0) {
        err = "journal not open";
        return false;
    }
    std::string lines;
    for (const Charge &c : charges)
        lines += format(c);
    if (lines.empty()) return true;
    if (!room(lines.size(), err)) return false;
    if (!pwriteall(fd_, lines.data(), lines.size(), end_) || fdatasync(fd_) < 0) {
        err = syserr("journal");
        // A part written must not be taken for charges: zero it again.
        zero(fd_, end_, end_ + lines.size());
        return false;
    }
    end_ += lines.size();
    size_ = std::max(size_, end_);
    return true;
}

bool Journal::reset(std::string &err) {
    if (fd_ < 0 || end_ == 0) return true;
    if (!zero(fd_, 0, end_) || fdatasync(fd_) < 0) {
        err = syserr("journal");
        return false;
    }
    end_ = 0;
    return true;
}

} // namespace kx
