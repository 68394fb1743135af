// Address-and-port text: six comma-separated decimal numbers, one per byte of
// an IPv4 address and a TCP port as they are stored.
#ifndef ADDRPORT_ANP_H
#define ADDRPORT_ANP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Text of the last encanp.
extern char anpbuf[24];

// Formats the stored bytes of addr and port; returns anpbuf.
char *encanp(uint32_t addr, uint16_t port);
// Parses text (changed in place) into the 4 bytes at addr and 2 at port; 1 on success.
int decanp(char *text, uint32_t *addr, uint16_t *port);

#ifdef __cplusplus
}
#endif

#endif
