/* Every name the module exports, reached from a C translation unit. */
#include <stdio.h>
#include "engine/tno.h"
#include "daemon/keltntd.h"
#include "addrport/anp.h"

/* Taking the address of each name makes the linker resolve it with the spelling the C compiler
   uses, so a name that is declared but not defined, or defined only under a C++ mangled name,
   stops the build before anything runs. */
int main(void) {
    const void *names[] = {
        (const void *)init__keltntd, (const void *)initwc__keltntd, (const void *)tntincall,
        (const void *)tntdcnt, (const void *)tnordt, (const void *)tntskw,
        (const void *)tntdmv, (const void *)tntmit, (const void *)ftsops,
        (const void *)tnoini, (const void *)tnohose, (const void *)tnoyes,
        (const void *)tnono, (const void *)iacenc, (const void *)iacdec,
        (const void *)crnadd, (const void *)crnstp, (const void *)encanp,
        (const void *)decanp, (const void *)&tntinf, (const void *)&tntunm,
        (const void *)&tiptr, (const void *)&rdtact, (const void *)&tntonl,
        (const void *)&tntrej, (const void *)&tnoscb, (const void *)tntcmdlist,
        (const void *)tntoptlist, (const void *)anpbuf};
    /* A null entry ends the program with exit status 1; the count is printed only after the whole
       table has passed. */
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++)
        if (!names[i]) return 1;
    printf("%u names\n", (unsigned)(sizeof names / sizeof names[0]));
    return 0;
}
