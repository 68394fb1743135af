// Fuzz target: the PROXY header parser on any first bytes of a call, on an
// exact-size copy so that a read past them is caught.  A header read whole
// reads the same from its own bytes alone, every shorter prefix of it asks
// for more, and "more" is only ever asked while no header has been refuted.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "host/core/proxyhdr.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

proxyhdr::Status parse(const uint8_t *p, size_t n, proxyhdr::Header &h) {
    std::vector<uint8_t> copy(p, p + n);
    std::string why;
    proxyhdr::Status st = proxyhdr::parse(copy.data(), n, h, why);
    check((st == proxyhdr::Status::bad) == !why.empty());
    return st;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    proxyhdr::Header h;
    proxyhdr::Status st = parse(data, size, h);
    if (st == proxyhdr::Status::need) {
        check(size < proxyhdr::V2MAX);
        return 0;
    }
    if (st == proxyhdr::Status::bad) {
        // Once refuted, more bytes cannot make a header of it.
        std::vector<uint8_t> more(data, data + size);
        more.push_back('\n');
        proxyhdr::Header h2;
        check(parse(more.data(), more.size(), h2) == proxyhdr::Status::bad);
        return 0;
    }
    check(h.length > 0 && h.length <= size);
    check(h.length <= (h.version == 1 ? proxyhdr::V1MAX : proxyhdr::V2MAX));
    proxyhdr::Header whole;
    check(parse(data, h.length, whole) == proxyhdr::Status::done);
    check(whole.length == h.length && whole.source == h.source && whole.addr4 == h.addr4 &&
          whole.port == h.port && memcmp(whole.addr6, h.addr6, sizeof h.addr6) == 0);
    for (size_t n = 0; n < h.length; n++) {
        proxyhdr::Header part;
        check(parse(data, n, part) == proxyhdr::Status::need);
    }
    return 0;
}
