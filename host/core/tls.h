// Telnet inside TLS, the TCP/IP service's second kind of listener: the
// server's certificate, each call's handshake before the call is offered to
// the module, and the record layer under the socket of a TLS call, which the
// service's recv and send go through.  Nothing above the service can tell a
// TLS call from a plain one.
#ifndef HOST_CORE_TLS_H
#define HOST_CORE_TLS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace core::tls {

// At start, once the settings and the data directory are there: the
// certificate and key of tls_cert and tls_key, or without them the
// self-signed pair of the data directory, made on first use.  Its
// fingerprint goes to the console.  False with a message when the files
// cannot be used; true at once when tls_port is -1 (no TLS listener).
bool setup(std::string &err);
// SIGHUP: tls_cert and tls_key are read again from kxserver.toml and the
// files loaded afresh; new calls get them, calls on line keep their session.
// On any fault the certificate in use stays, and the console says why.
void reload();
// Frees every session and the certificate (the stop).
void shutdown();

// A call accepted on the TLS listener: the handshake runs, bounded by
// tls_timeout, and once it is done done(fd, ip, arg) offers the call to the
// service.  A call whose handshake fails is closed with a console line.
void accept(int fd, uint32_t ip, void (*done)(int fd, uint32_t ip, void *arg), void *arg);

// True when fd is a TLS call whose handshake is done.
bool on(int fd);
// recv and send on a TLS call, with their return values and errno: 0 at the
// end of the stream, -1 with EAGAIN when nothing can be done now, with
// ECONNRESET once the session has failed (its console line written).  A send
// takes the bytes whole into the session, or none while earlier ciphertext
// still waits for the socket.
ssize_t read(int fd, char *buf, size_t len);
ssize_t write(int fd, const char *buf, size_t len);
// Sends waiting ciphertext; false when the socket failed (errno set).
bool flush(int fd);
// Ciphertext that waits for the socket to take it.
size_t backlog(int fd);
// Plaintext already decrypted that a read would return without the socket.
bool pending(int fd);
// The call is over: with notify, a close_notify goes out if the socket
// takes it; the session is freed.  The caller closes the socket.
void end(int fd, bool notify);

} // namespace core::tls

#endif
