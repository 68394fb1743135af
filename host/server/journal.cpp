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

template <typename T> bool field(std::string_view &s, T &out) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return false;
    auto r = std::from_chars(s.data(), s.data() + sp, out);
    if (r.ec != std::errc() || r.ptr != s.data() + sp) return false;
    s.remove_prefix(sp + 1);
    return true;
}

} // namespace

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
    if (size_ == 0) {
        // A new file: its name must survive a crash as well as its lines.
        std::string dir = path.substr(
            0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
        int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            ::close(dfd);
        }
    }
    std::string all(size_, '\0');
    size_t got = 0;
    while (got < size_) {
        ssize_t k = pread(fd_, all.data() + got, size_ - got, static_cast<off_t>(got));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += static_cast<size_t>(k);
    }
    all.resize(got);
    // Every whole, sound line up to the first zero byte or damaged line.
    size_t pos = 0;
    while (pos < all.size() && all[pos] != '\0') {
        size_t nl = all.find('\n', pos);
        if (nl == std::string::npos) break;
        Charge c;
        if (!parse(all.data() + pos, nl - pos, c)) break;
        out.push_back(std::move(c));
        pos = nl + 1;
    }
    end_ = pos;
    // What follows (a cut-off line) must not be read as part of a later one.
    size_t dirty = all.find_last_not_of('\0');
    if (dirty != std::string::npos && dirty >= end_ &&
        (!zero(fd_, end_, dirty + 1) || fdatasync(fd_) < 0)) {
        err = syserr(path.c_str());
        close();
        return false;
    }
    if (size_ < size && posix_fallocate(fd_, 0, static_cast<off_t>(size)) == 0) size_ = size;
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
