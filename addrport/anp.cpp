// Address-and-port text: an IPv4 address and a TCP port, as stored, written
// and read as six comma-separated decimal numbers (h1,h2,h3,h4,p1,p2).
#include <stdio.h>
#include <string.h>

#include "addrport/anp.h"

extern "C" {
char anpbuf[24];
}

// The next token of text delimited by commas, as the standard tokeniser gives
// it: runs of commas count as one, the comma that ends a token becomes a NUL,
// and there is no token once only commas are left. The position is the
// caller's, so no state hides between calls.
static char *nexttok(char **pos) {
    char *s = *pos;
    while (*s == ',')
        s++;
    if (*s == '\0') {
        *pos = s;
        return nullptr;
    }
    char *tok = s;
    while (*s != '\0' && *s != ',')
        s++;
    if (*s == ',') *s++ = '\0';
    *pos = s;
    return tok;
}

static bool iswhite(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The low 8 bits of the token read as atol reads it: blanks, a sign, digits.
// Accumulating in unsigned wraps instead of overflowing, and the low bits of a
// wrapped sum are those of the true value, so any length of digits is safe.
static unsigned char lowbyte(const char *s) {
    while (iswhite(*s))
        s++;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    unsigned v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10u + static_cast<unsigned>(*s++ - '0');
    if (neg) v = 0u - v;
    return static_cast<unsigned char>(v);
}

extern "C" {

char *encanp(uint32_t addr, uint16_t port) {
    unsigned char a[4], p[2];
    memcpy(a, &addr, sizeof a);
    memcpy(p, &port, sizeof p);
    snprintf(anpbuf, sizeof anpbuf, "%d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], p[0], p[1]);
    return anpbuf;
}

// Each byte is stored as soon as its token is read, so a failure leaves the
// bytes before it in place.
int decanp(char *text, uint32_t *addr, uint16_t *port) {
    if (!text || !addr || !port) return 0;
    unsigned char *a = reinterpret_cast<unsigned char *>(addr);
    unsigned char *p = reinterpret_cast<unsigned char *>(port);
    char *pos = text;
    for (int i = 0; i < 4; i++) {
        const char *tok = nexttok(&pos);
        if (!tok) return 0;
        a[i] = lowbyte(tok);
    }
    for (int i = 0; i < 2; i++) {
        const char *tok = nexttok(&pos);
        if (!tok) return 0;
        p[i] = lowbyte(tok);
    }
    return nexttok(&pos) ? 0 : 1;
}
}
