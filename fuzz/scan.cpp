// The one host routine the engine needs, for the fuzz targets: the byte scan.
#include <string.h>

#include "platform/host.h"

extern "C" int scanch(const void *p, int byte, int n) {
    if (n <= 0) return n;
    const void *hit = memchr(p, byte, static_cast<size_t>(n));
    return hit ? static_cast<int>(static_cast<const char *>(hit) - static_cast<const char *>(p))
               : n;
}
