// The line editor of kxserver's sessions: what a caller's keystrokes enter into
// a line and what is echoed, keeping every control sequence (C0, C1 in any
// encoding, malformed UTF-8) out of the lines that other users read.
#ifndef HOST_LINEEDIT_H
#define HOST_LINEEDIT_H

#include <cstddef>
#include <string>

namespace kx {

// Edits one input line as the caller types it and says what to echo.
//
// Visible lines:
//   32-126                    a character, appended and echoed
//   UTF-8                     a valid sequence of 2 to 4 bytes is one
//                             character; C1 controls (U+0080-U+009F, C2 80 to
//                             C2 9F), overlong forms, surrogates and values
//                             past U+10FFFF are refused
//   another 8-bit set         a byte 160-255 that does not make valid UTF-8
//                             with its neighbours is a character of its own
//                             (Latin-1 and the like); a lead byte followed by
//                             one that would make an overlong or invalid
//                             UTF-8 form (C0/C1, ED A0-BF, F4 90-BF, F5-FF
//                             followed by 128-191) loses the second byte
//   128-159 alone             C1 controls: refused
//   BS (8), DEL (127)         erase the last character: BS SP BS; a UTF-8
//                             character not yet complete goes whole
//   CAN (24), NAK (21, ^U)    erase the whole line, BS SP BS for each character
//   ETB (23, ^W)              erase the last word: the blanks before the
//                             cursor, then the characters up to a blank
//   CR (13)                   ends the line (CR LF echoed); an LF or NUL right
//                             after it is part of the line end
//   LF (10)                   ends the line, unless it follows a CR
//   15 (Abort Output)         nothing: no partial output is kept to discard
//   anything else             ignored
// Bytes beyond the line's capacity are refused and the line is marked cut; a
// byte from 192 on with room for itself but not for its UTF-8 sequence is
// echoed and kept only once the next byte shows it is no lead.
// The continuation bytes 128-159 of a UTF-8 sequence are echoed only once the
// sequence is complete, so a broken one never shows a C1 control either.
//
// Hidden lines (passwords) echo nothing but the line end and take every byte
// as it comes, up to pwmax bytes, except the line ends, BS and DEL (erase),
// ^U and ^W (erase the line, the last word), CAN (cancel), 15 and NUL
// (ignored: no crypt(3) password holds a NUL).  CAN cancels the prompt: the
// line that it is in is marked cancelled when it ends.  The Telnet module
// turns an Interrupt Process into CAN x8, BS x12, 'X', CR, BS, so at a
// password prompt it cancels the prompt; elsewhere the line so far is erased
// and "X" entered as a line.
class LineEditor {
  public:
    static constexpr size_t defcap = 200; // visible line, bytes
    static constexpr size_t pwmax = 128;  // hidden line (password), bytes
    // What take() tells of the line it hands over.
    static constexpr unsigned CUT = 1;       // bytes were refused for want of room
    static constexpr unsigned CANCELLED = 2; // hidden: CAN was typed in it

    LineEditor() : LineEditor(defcap) {}
    explicit LineEditor(size_t cap);
    // Capacity of visible lines in bytes, at least 4 (one UTF-8 character).
    void setcap(size_t cap);
    size_t cap() const { return cap_; }
    // One byte; appends its echo.  True when it ended a line: take() it.
    bool feed(unsigned char c, std::string &echo);
    // The same as feeding bytes one by one, for the leading run of p[0..n)
    // that are printable ASCII (32-126) while no UTF-8 sequence is pending
    // and the line is visible: they are appended and echoed as one block, up
    // to the capacity, and the rest of the run is refused (the line is cut).
    // Returns the bytes taken, 0 when the per-byte path must go first.
    size_t run(const unsigned char *p, size_t n, std::string &echo);
    // A whole line in one step, when the editor is empty and visible and p
    // begins with a printable run and its line end (CR, with an LF or NUL
    // after it when one is there, or LF): the same echo, line and flags as
    // feeding the bytes one by one and take().  Returns the bytes taken, 0
    // when the byte-by-byte path must go.
    size_t whole(const unsigned char *p, size_t n, std::string &echo, std::string &out,
                 unsigned &flags);
    // Moves the finished line into out, leaves the editor empty and returns
    // CUT and CANCELLED as they apply.
    unsigned take(std::string &out);
    // Hidden input echoes nothing; it stays hidden until changed.
    void hide(bool h);
    bool hidden() const { return hidden_; }
    // What the caller sees of the partial line, and its length.
    std::string shown() const;
    size_t shownsize() const;
    // Writes the same at to (shownsize bytes); the end.
    char *copyshown(char *to) const;
    // Forgets the partial line, overwriting it (it may be a password).
    void wipe();
    // Forgets everything, a pending CR included.
    void reset();

  private:
    void visible(unsigned char c, std::string &echo);
    void secret(unsigned char c);
    // Appends a character of n bytes; false (and cut_) when it does not fit.
    bool commit(const unsigned char *p, size_t n, size_t room);
    // An unfinished UTF-8 sequence meets a byte that does not continue it: the
    // bytes echoed become characters of their own, the rest goes.  A lead
    // held back unechoed (tight_) becomes a character too, echoed into echo;
    // without echo it goes.
    void breakseq(std::string *echo = nullptr);
    // An unfinished UTF-8 sequence goes whole, as the one character it was
    // to be: one erase on the screen when any of it was shown.
    void dropseq(std::string &echo);
    // Erases the last character of buf_, which must hold one.
    void eraselast(std::string &echo);
    void erase(std::string &echo);
    void eraseword(std::string &echo);

    std::string buf_;           // the line's bytes
    std::string lens_;          // the byte count of each character of buf_, in order
    unsigned char seq_[4] = {}; // an unfinished UTF-8 sequence, not yet in buf_
    size_t nseq_ = 0, needseq_ = 0, shownseq_ = 0; // its bytes, length, echoed
    bool skip_ = false; // continuation bytes of a refused sequence follow
    // seq_ holds only a lead whose UTF-8 form would not fit in the line, not
    // echoed: a letter of an 8-bit set if no continuation byte follows.
    bool tight_ = false;
    bool cut_ = false;
    bool cancel_ = false;
    bool crseen_ = false;
    bool hidden_ = false;
    size_t cap_;
};

// Length of the UTF-8 sequence that lead begins, 0 when it begins none.
size_t utf8len(unsigned char lead);
// True when b may follow the first n bytes (n >= 1) of the sequence at seq.
bool utf8next(const unsigned char *seq, size_t n, unsigned char b);

} // namespace kx

#endif
