// The charge journal: charges not yet known to be stored and audited, kept in
// a small file of the data directory so that they survive a failed write, a
// stop and a kill.  The file is allocated ahead, so that a full disk still
// takes the charges made while it is full.
#ifndef HOST_JOURNAL_H
#define HOST_JOURNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/server/accounts.h"

namespace kx {

// One line a charge: "crc32 seq made delta userid text\n", the checksum over
// what follows it.  Lines are written at the end of what is used, each batch
// with one write and one fdatasync; the rest of the file is zeros.  Reading
// stops at the first zero byte or damaged line (a write cut short).
class Journal {
  public:
    static constexpr size_t textcap = 400; // bytes of a charge's text kept

    Journal() = default;
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;
    ~Journal() { close(); }

    // Opens (creating, owner-only) the journal at path and allocates at least
    // size bytes of it; out gets every charge it holds.  False with err set
    // when it cannot be opened or read.  A failed allocation is no failure:
    // writes then take their room as they go.
    bool open(const std::string &path, size_t size, std::vector<Charge> &out, std::string &err);
    void close();
    bool is_open() const { return fd_ >= 0; }
    // Writes the charges and waits until they are on the disk; false with err
    // when they are not all written (nothing of them then counts).
    bool append(const std::vector<Charge> &charges, std::string &err);
    // Forgets every charge: the used part is zeroed and synced.
    bool reset(std::string &err);
    size_t used() const { return end_; }

    // The line of a charge, and back; parse is false for a damaged line.
    static std::string format(const Charge &c);
    static bool parse(const char *p, size_t n, Charge &out);

  private:
    bool room(size_t need, std::string &err);

    int fd_ = -1;
    size_t end_ = 0;  // bytes in use
    size_t size_ = 0; // bytes of the file
};

} // namespace kx

#endif
