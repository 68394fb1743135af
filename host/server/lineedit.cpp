// The line editor: keystrokes into a bounded line, with the echo, the erase
// keys and the rules that keep control sequences out (see lineedit.h).
#include "host/server/lineedit.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kx {

namespace {
const char bsp[] = "\b \b";

// Marks (the high bit of its byte) each byte of w that is not printable
// ASCII (32-126), exactly: no sum carries into the next byte.
uint64_t unprintable(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = ones << 7;
    uint64_t low = w & ~highs;
    uint64_t from32 = (low + 0x60 * ones) & highs; // the low 7 bits at least 32
    uint64_t is127 = (low + ones) & highs;         // the low 7 bits all set
    return (w & highs) | (from32 ^ highs) | is127;
}

uint64_t load(const unsigned char *p) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

// The first marked byte of a word loaded from memory.
size_t firstmarked(uint64_t bad) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<size_t>(__builtin_ctzll(bad)) / 8;
#else
    return static_cast<size_t>(__builtin_clzll(bad)) / 8;
#endif
}

// The length of the leading run of printable ASCII (32-126) in p[0..n),
// sixteen bytes a step where SSE2 is there, else eight; the last step of a
// block of that size or more overlaps the one before it.
size_t printable(const unsigned char *p, size_t n) {
#ifdef __SSE2__
    if (n >= 16) {
        // Signed bytes: from 32 to 126 is above 31 and below 127, and every
        // byte from 128 on is negative.
        const __m128i lo = _mm_set1_epi8(0x1F), hi = _mm_set1_epi8(0x7F);
        size_t k = 0;
        for (;;) {
            if (n - k < 16) k = n - 16;
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
            __m128i ok = _mm_and_si128(_mm_cmpgt_epi8(v, lo), _mm_cmplt_epi8(v, hi));
            unsigned bad = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xFFFFu;
            if (bad) return k + static_cast<size_t>(__builtin_ctz(bad));
            k += 16;
            if (k == n) return n;
        }
    }
#endif
    if (n < 8) {
        size_t k = 0;
        while (k < n && p[k] >= 0x20 && p[k] < 0x7F)
            k++;
        return k;
    }
    size_t k = 0;
    for (;;) {
        if (n - k < 8) k = n - 8;
        if (uint64_t bad = unprintable(load(p + k))) return k + firstmarked(bad);
        k += 8;
        if (k == n) return n;
    }
}
} // namespace

size_t utf8len(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool utf8next(const unsigned char *seq, size_t n, unsigned char b) {
    if (n == 0 || n >= utf8len(seq[0]) || (b & 0xC0) != 0x80) return false;
    if (n > 1) return true;
    switch (seq[0]) {
    case 0xC2: return b >= 0xA0; // C2 80 to C2 9F are the C1 controls
    case 0xE0: return b >= 0xA0; // below: overlong
    case 0xED: return b < 0xA0;  // above: surrogates
    case 0xF0: return b >= 0x90; // below: overlong
    case 0xF4: return b < 0x90;  // above: past U+10FFFF
    default: return true;
    }
}

LineEditor::LineEditor(size_t cap) : cap_(std::max<size_t>(cap, 4)) {
    // One allocation each: a password leaves no copy behind in freed memory.
    buf_.reserve(std::max(cap_, pwmax));
    lens_.reserve(std::max(cap_, pwmax));
}

void LineEditor::setcap(size_t cap) {
    cap_ = std::max<size_t>(cap, 4);
    if (buf_.capacity() < cap_) {
        wipe();
        buf_.shrink_to_fit();
        buf_.reserve(std::max(cap_, pwmax));
        lens_.reserve(std::max(cap_, pwmax));
    }
}

bool LineEditor::feed(unsigned char c, std::string &echo) {
    if (crseen_) {
        crseen_ = false;
        if (c == '\n' || c == 0) return false;
    }
    switch (c) {
    case '\r': crseen_ = true; [[fallthrough]];
    case '\n':
        breakseq(&echo);
        echo += "\r\n";
        return true;
    case 8:
    case 127: erase(echo); return false;
    case 0x17: eraseword(echo); return false;
    case 0x15:
    case 0x18: {
        dropseq(echo);
        if (!hidden_)
            for (size_t i = 0; i < lens_.size(); i++)
                echo += bsp;
        wipe();
        cancel_ = hidden_ && c == 0x18;
        return false;
    }
    default:
        if (hidden_)
            secret(c);
        else
            visible(c, echo);
        return false;
    }
}

size_t LineEditor::run(const unsigned char *p, size_t n, std::string &echo) {
    if (hidden_ || nseq_ || tight_) return 0;
    size_t k = printable(p, n);
    if (k == 0) return 0;
    // A printable byte after CR is no line end; it clears the CR and the
    // refusal of a broken sequence's continuation bytes, as feed() does.
    crseen_ = false;
    skip_ = false;
    size_t room = buf_.size() >= cap_ ? 0 : cap_ - buf_.size();
    size_t m = std::min(k, room);
    if (m < k) cut_ = true;
    buf_.append(reinterpret_cast<const char *>(p), m);
    lens_.append(m, '\1');
    echo.append(reinterpret_cast<const char *>(p), m);
    return k;
}

size_t LineEditor::whole(const unsigned char *p, size_t n, std::string &echo, std::string &out,
                         unsigned &flags) {
    if (hidden_ || nseq_ || tight_ || crseen_ || cut_ || !buf_.empty()) return 0;
    size_t k = printable(p, n);
    if (k == n || (p[k] != '\r' && p[k] != '\n')) return 0;
    size_t m = std::min(k, cap_);
    echo.append(reinterpret_cast<const char *>(p), m);
    echo += "\r\n";
    out.assign(reinterpret_cast<const char *>(p), m);
    flags = m < k ? CUT : 0;
    skip_ = false;
    size_t used = k + 1;
    if (p[k] == '\r') {
        if (used == n)
            crseen_ = true;
        else if (p[used] == '\n' || p[used] == 0)
            used++;
    }
    return used;
}

bool LineEditor::commit(const unsigned char *p, size_t n, size_t room) {
    if (buf_.size() > room || room - buf_.size() < n) {
        cut_ = true;
        return false;
    }
    buf_.append(reinterpret_cast<const char *>(p), n);
    lens_ += static_cast<char>(n);
    return true;
}

void LineEditor::breakseq(std::string *echo) {
    // Without an echo (CAN) the lead held back goes: it was never shown.
    if (tight_ && nseq_ == 1 && echo && commit(seq_, 1, cap_)) *echo += static_cast<char>(seq_[0]);
    for (size_t i = 0; i < shownseq_; i++)
        commit(&seq_[i], 1, cap_);
    std::fill(seq_, seq_ + sizeof seq_, 0);
    nseq_ = needseq_ = shownseq_ = 0;
    tight_ = false;
}

void LineEditor::visible(unsigned char c, std::string &echo) {
    if (c >= 0x20 && c < 0x7F) {
        breakseq(&echo);
        skip_ = false;
        if (commit(&c, 1, cap_)) echo += static_cast<char>(c);
        return;
    }
    if (c < 0x80) return; // other C0 controls
    if (c >= 0xC0) {
        // A lead byte, or a letter of an 8-bit set: which one, the next byte
        // tells.  Every byte from C0 on waits for it; those that lead no
        // UTF-8 (C0, C1, F5-FF) turn out letters unless a continuation byte
        // follows, which would make a malformed form.
        breakseq(&echo);
        skip_ = false;
        size_t need = std::max<size_t>(utf8len(c), 2);
        size_t room = buf_.size() > cap_ ? 0 : cap_ - buf_.size();
        if (room == 0) {
            cut_ = true;
            skip_ = true; // its continuation bytes go with it
            return;
        }
        seq_[0] = c;
        nseq_ = 1;
        needseq_ = need;
        if (room < need) {
            // Room for a letter, not for the sequence it may lead: the next
            // byte tells, and until then nothing is shown.
            tight_ = true;
            return;
        }
        shownseq_ = 1;
        echo += static_cast<char>(c);
        return;
    }
    // A continuation byte, 128-191.
    if (nseq_ && tight_) {
        // The sequence held back does not fit (or is malformed): it goes
        // whole, its continuation bytes too.
        if (utf8next(seq_, nseq_, c)) cut_ = true;
        std::fill(seq_, seq_ + sizeof seq_, 0);
        nseq_ = needseq_ = shownseq_ = 0;
        tight_ = false;
        skip_ = true;
        return;
    }
    if (nseq_) {
        if (utf8next(seq_, nseq_, c)) {
            seq_[nseq_++] = c;
            // 128-159 would be C1 controls to an 8-bit terminal: they show
            // only with their whole sequence.
            if (shownseq_ == nseq_ - 1 && c >= 0xA0) {
                shownseq_++;
                echo += static_cast<char>(c);
            }
            if (nseq_ == needseq_) {
                echo.append(reinterpret_cast<const char *>(seq_ + shownseq_), nseq_ - shownseq_);
                commit(seq_, nseq_, cap_);
                std::fill(seq_, seq_ + sizeof seq_, 0);
                nseq_ = needseq_ = shownseq_ = 0;
            }
            return;
        }
        if (nseq_ == 1) {
            // The lead and this byte make an overlong, surrogate, C1 or
            // out-of-range form: the whole sequence goes, lead included.
            echo += bsp;
            nseq_ = needseq_ = shownseq_ = 0;
            seq_[0] = 0;
            skip_ = true;
            return;
        }
        breakseq();
    }
    if (skip_ || c < 0xA0) return; // rest of a refused sequence; C1 controls
    // A letter of an 8-bit set; it must not make a malformed UTF-8 form with
    // a lone lead byte before it (one left by an erase).
    if (!lens_.empty() && lens_.back() == 1) {
        unsigned char x = static_cast<unsigned char>(buf_.back());
        if (x >= 0xC0 && !utf8next(&x, 1, c)) return;
    }
    if (commit(&c, 1, cap_)) echo += static_cast<char>(c);
}

void LineEditor::secret(unsigned char c) {
    if (c == 0 || c == 15) return;
    if (buf_.size() >= pwmax) {
        cut_ = true;
        return;
    }
    // Characters only matter to the erase keys: a valid UTF-8 sequence is one.
    if (!lens_.empty()) {
        size_t n = static_cast<unsigned char>(lens_.back());
        const unsigned char *last =
            reinterpret_cast<const unsigned char *>(buf_.data()) + buf_.size() - n;
        if (utf8next(last, n, c)) {
            buf_ += static_cast<char>(c);
            lens_.back() = static_cast<char>(n + 1);
            return;
        }
    }
    commit(&c, 1, pwmax);
}

void LineEditor::dropseq(std::string &echo) {
    if (nseq_ == 0) return;
    if (shownseq_ > 0 && !hidden_) echo += bsp;
    std::fill(seq_, seq_ + sizeof seq_, 0);
    nseq_ = needseq_ = shownseq_ = 0;
    tight_ = false;
}

void LineEditor::eraselast(std::string &echo) {
    size_t n = static_cast<unsigned char>(lens_.back());
    std::fill(buf_.end() - static_cast<std::ptrdiff_t>(n), buf_.end(), '\0');
    buf_.erase(buf_.size() - n);
    lens_.pop_back();
    if (!hidden_) echo += bsp;
}

void LineEditor::erase(std::string &echo) {
    skip_ = false;
    if (nseq_) {
        dropseq(echo);
        return;
    }
    if (!lens_.empty()) eraselast(echo);
}

void LineEditor::eraseword(std::string &echo) {
    skip_ = false;
    bool inword = nseq_ > 0; // an unfinished character is no blank
    dropseq(echo);
    auto blank = [this] { return lens_.back() == 1 && buf_.back() == ' '; };
    if (!inword)
        while (!lens_.empty() && blank())
            eraselast(echo);
    while (!lens_.empty() && !blank())
        eraselast(echo);
}

unsigned LineEditor::take(std::string &out) {
    breakseq();
    out.assign(buf_);
    unsigned flags = (cut_ ? CUT : 0) | (cancel_ ? CANCELLED : 0);
    wipe();
    return flags;
}

void LineEditor::hide(bool h) {
    hidden_ = h;
}

std::string LineEditor::shown() const {
    std::string s(shownsize(), '\0');
    copyshown(s.data());
    return s;
}

char *LineEditor::copyshown(char *to) const {
    if (hidden_) return to;
    to = std::copy(buf_.begin(), buf_.end(), to);
    return std::copy(seq_, seq_ + shownseq_, to);
}

size_t LineEditor::shownsize() const {
    return hidden_ ? 0 : buf_.size() + shownseq_;
}

void LineEditor::wipe() {
    std::fill(buf_.begin(), buf_.end(), '\0');
    buf_.clear();
    lens_.clear();
    std::fill(seq_, seq_ + sizeof seq_, 0);
    nseq_ = needseq_ = shownseq_ = 0;
    skip_ = cut_ = cancel_ = tight_ = false;
}

void LineEditor::reset() {
    wipe();
    crseen_ = false;
    hidden_ = false;
}

} // namespace kx
