// The charge journal: charges not yet known to be stored and audited, kept in
// a small file of the data directory so that they survive a failed write, a
// stop and a kill.  The file is allocated ahead, so that a full disk still
// takes the charges made while it is full.
#ifndef HOST_JOURNAL_H
#define HOST_JOURNAL_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <string>
#include <vector>

#include "host/server/accounts.h"

namespace kx {

// One line a charge: "crc32 seq made delta userid text\n", the checksum over
// what follows it.  Lines are written at the end of what is used, each batch
// with one write and one fdatasync; the rest of the file is zeros.  Reading
// takes every sound line: a damaged one is skipped alone (and blanked out in
// the file), a last line cut short is zeroed; damaged() tells of each.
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
    // What the last open found damaged and left out, one text a line.
    const std::vector<std::string> &damaged() const { return damaged_; }
    // Whether the file open is still the one under its name: someone may
    // have removed it or put another in its place.
    enum class State { ours, vanished, replaced };
    State state() const;
    // A new file under the name with the charges keep (allocated to size);
    // a file put in its place is renamed aside to NAME.replaced.  The open
    // file is then this one.  False with err, nothing changed, when it fails.
    bool recreate(const std::vector<Charge> &keep, size_t size, std::string &err);
    const std::string &path() const { return path_; }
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
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::vector<std::string> damaged_;
    size_t end_ = 0;  // bytes in use
    size_t size_ = 0; // bytes of the file
};

} // namespace kx

#endif
