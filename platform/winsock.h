// The Windows Sockets subset the module calls, on its own namespace so that it
// never meets the C library's socket routines of the same names.  host/ maps it
// onto POSIX sockets; tests/fake/ scripts it.
#ifndef PLATFORM_WINSOCK_H
#define PLATFORM_WINSOCK_H

#include <stdint.h>

typedef uintptr_t wsksock; // a socket as the records hold it

#ifdef __cplusplus
namespace wsk {

typedef wsksock SOCKET;

const int SOCKET_ERROR = -1;
const int MSG_OOB = 1;
const int WSAEWOULDBLOCK = 10035;
const int WSAECONNRESET = 10054;

// Bytes read, 0 at end of data, SOCKET_ERROR on failure.
int recv(SOCKET s, char *buf, int len, int flags);
// Bytes sent, SOCKET_ERROR on failure.
int send(SOCKET s, const char *buf, int len, int flags);
// The cause of the last SOCKET_ERROR on this thread.
int WSAGetLastError();
// Dotted decimal text of an IPv4 address stored in network byte order; the
// text lives in storage of the implementation until the next call.
char *inet_ntoa(uint32_t addr);

} // namespace wsk
#endif

#endif
