// Telnet inside TLS: the certificate, the handshake of each call and the
// record layer under a TLS call's socket (see tls.h).
//
// A session reads its records from the socket itself and writes into a
// memory buffer that the service then sends: a send the socket does not take
// whole stays behind as ciphertext, at most one write's worth, and the next
// send waits for it.  So the module may offer other bytes after a short send,
// as it may on a plain socket, which a session writing to the socket would
// not allow.  Readiness: the socket tells of records still to come; records
// already decrypted but not yet read (pending) are the service's to look at.
//
// TLS 1.2 and 1.3 only, forward-secret AEAD suites only, no compression, no
// renegotiation: a TLS 1.2 client that asks to renegotiate has its call
// ended.  A record begun and not finished within tls_timeout seconds ends
// the call too, as does a handshake not done by then.
#include "host/core/tls.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <event2/event.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/core/core.h"

namespace core::tls {
namespace {

const char *SELFCERT = "tls-cert.pem"; // the self-signed pair, in the data directory
const char *SELFKEY = "tls-key.pem";
const size_t CHUNK = 65536; // plaintext taken by one write: four full records

struct Conn {
    int fd = -1;
    uint32_t ip = 0;
    SSL *ssl = nullptr;
    BIO *wbio = nullptr; // what the session writes, moved to out
    std::string out;     // ciphertext not yet taken by the socket, from head
    size_t head = 0;
    bool done = false;      // handshake done
    bool failed = false;    // the session cannot go on; said on the console
    bool reneg = false;     // the client began a new handshake
    short evwant = 0;       // what ev waits for during the handshake
    event *ev = nullptr;    // handshake readiness
    event *timer = nullptr; // handshake deadline, then an unfinished record's
    bool timing = false;
    void (*cb)(int, uint32_t, void *) = nullptr;
    void *arg = nullptr;
};

SSL_CTX *ctx;
std::vector<Conn *> byfd; // by socket, null when it is no TLS call
size_t handshaking;       // calls whose handshake is under way

Conn *conn(int fd) {
    return fd >= 0 && static_cast<size_t>(fd) < byfd.size() ? byfd[static_cast<size_t>(fd)]
                                                            : nullptr;
}

std::string dotted(uint32_t ip) {
    unsigned char *b = reinterpret_cast<unsigned char *>(&ip);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// "channel N, from A" once the call holds a channel, else "call from A".
std::string who(const Conn &c) {
    int ch = c.done ? sockchan(c.fd) : -1;
    return ch >= 0 ? "channel " + std::to_string(ch) + ", from " + dotted(c.ip)
                   : "call from " + dotted(c.ip);
}

void say(const std::string &detail) {
    conline("TLS", detail.c_str());
}

// The reason of the last OpenSSL error, for a console line.
std::string sslwhy(const char *fallback) {
    unsigned long e = ERR_peek_last_error();
    const char *r = e ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return r ? r : fallback;
}

void drain(Conn &c) {
    char tmp[16384];
    int n;
    while ((n = BIO_read(c.wbio, tmp, sizeof tmp)) > 0)
        c.out.append(tmp, static_cast<size_t>(n));
}

bool flushconn(Conn &c) {
    drain(c);
    while (c.head < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.head, c.out.size() - c.head, MSG_NOSIGNAL);
        if (n > 0) {
            c.head += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            if (n == 0) errno = EPIPE;
            return false;
        }
    }
    if (c.head == c.out.size()) {
        c.out.clear();
        c.head = 0;
    } else if (c.head > CHUNK) {
        c.out.erase(0, c.head);
        c.head = 0;
    }
    return true;
}

void freeconn(Conn *c) {
    if (c->ev) event_free(c->ev);
    if (c->timer) event_free(c->timer);
    if (c->ssl) SSL_free(c->ssl); // frees both BIOs
    if (!c->done && handshaking > 0) handshaking--;
    if (conn(c->fd) == c) byfd[static_cast<size_t>(c->fd)] = nullptr;
    delete c;
}

// A handshake that failed: its line, and the socket closes.
void hsfail(Conn *c, const std::string &why) {
    say(who(*c) + ": handshake failed: " + why + "; call ended");
    int fd = c->fd;
    freeconn(c);
    close(fd);
}

void hscb(evutil_socket_t, short, void *arg);

bool hswait(Conn *c, short want) {
    if (c->ev && c->evwant == want) return true;
    if (c->ev) event_free(c->ev);
    c->evwant = want;
    c->ev = event_new(base, c->fd, want | EV_PERSIST, hscb, c);
    return c->ev && event_add(c->ev, nullptr) == 0;
}

void hsstep(Conn *c) {
    ERR_clear_error();
    int r = SSL_do_handshake(c->ssl);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, r);
    if (!flushconn(*c)) {
        hsfail(c, std::string("cannot send: ") + strerror(errno));
        return;
    }
    if (r == 1) {
        c->done = true;
        handshaking--;
        event_free(c->ev);
        c->ev = nullptr;
        event_del(c->timer);
        c->timing = false;
        // Ciphertext the socket has not taken yet leaves before any other.
        c->cb(c->fd, c->ip, c->arg);
        return;
    }
    switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        // Reading the next flight, and while ciphertext waits, writing it.
        if (!hswait(c, c->out.empty() ? EV_READ : EV_READ | EV_WRITE)) hsfail(c, "no event");
        return;
    case SSL_ERROR_ZERO_RETURN: hsfail(c, "the caller closed the connection"); return;
    case SSL_ERROR_SYSCALL:
        hsfail(c, errno ? strerror(errno) : "the caller closed the connection");
        return;
    default: hsfail(c, sslwhy("protocol error")); return;
    }
}

void hscb(evutil_socket_t, short, void *arg) {
    hsstep(static_cast<Conn *>(arg));
}

void timercb(evutil_socket_t, short, void *arg) {
    Conn *c = static_cast<Conn *>(arg);
    c->timing = false;
    int t = limits().tls_timeout;
    if (!c->done) {
        hsfail(c, "not completed within " + std::to_string(t) + " s");
        return;
    }
    if (c->failed) return;
    // Bytes still unread in the socket: the caller is not stalling, reading
    // is paused here (a full input buffer, input_rate).
    int unread = 0;
    if (ioctl(c->fd, FIONREAD, &unread) == 0 && unread > 0) {
        timeval tv{t, 0};
        c->timing = event_add(c->timer, &tv) == 0;
        return;
    }
    c->failed = true;
    say(who(*c) + ": a record begun " + std::to_string(t) + " s ago is unfinished; call ended");
    sockgone(c->fd);
}

// After a read: a record begun but not complete must be finished within
// tls_timeout; the timer runs while one is.
void recordclock(Conn &c) {
    bool partial = SSL_pending(c.ssl) == 0 && SSL_has_pending(c.ssl);
    if (partial && !c.timing) {
        timeval tv{limits().tls_timeout, 0};
        c.timing = event_add(c.timer, &tv) == 0;
    } else if (!partial && c.timing) {
        event_del(c.timer);
        c.timing = false;
    }
}

void sessionfail(Conn &c, const std::string &why) {
    if (c.failed) return;
    c.failed = true;
    say(who(c) + ": " + why + "; call ended");
}

// TLS 1.2 renegotiation: a handshake that begins after the first is done.
// TLS 1.3 has none (its post-handshake messages begin no handshake here).
void infocb(const SSL *ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_START) || SSL_version(ssl) > TLS1_2_VERSION) return;
    Conn *c = static_cast<Conn *>(SSL_get_app_data(ssl));
    if (c && c->done) c->reneg = true;
}

// ---- The certificate ----

std::string hexfp(X509 *x) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!X509_digest(x, EVP_sha256(), md, &n)) return "?";
    static const char *hex = "0123456789ABCDEF";
    std::string s;
    for (unsigned int i = 0; i < n; i++) {
        if (i) s += ':';
        s += hex[md[i] >> 4];
        s += hex[md[i] & 15];
    }
    return s;
}

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Writes a PEM text to a new file of that mode, whole or not at all.
bool writefile(const std::string &path, const std::string &text, mode_t mode, std::string &err) {
    std::string tmp = path + ".new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        err = tmp + ": cannot create: " + strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, mode) == 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    int e = errno;
    if (close(fd) < 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok || rename(tmp.c_str(), path.c_str()) < 0) {
        if (ok) e = errno;
        unlink(tmp.c_str());
        err = path + ": cannot write: " + strerror(e);
        return false;
    }
    return true;
}

std::string biotext(BIO *b) {
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// A self-signed certificate for this host: an EC P-256 key, ten years, the
// host's name and localhost as its names.
bool makeself(const std::string &cert, const std::string &key, std::string &err) {
    char host[256] = "localhost";
    if (gethostname(host, sizeof host - 1) < 0) strcpy(host, "localhost");
    host[sizeof host - 1] = 0;
    EVP_PKEY *pk = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    BIO *kb = BIO_new(BIO_s_mem()), *cb = BIO_new(BIO_s_mem());
    bool ok = pk && x && kb && cb;
    if (ok) {
        unsigned char serial[16];
        FILE *r = fopen("/dev/urandom", "rb");
        ok = r && fread(serial, 1, sizeof serial, r) == sizeof serial;
        if (r) fclose(r);
        serial[0] &= 0x7f;
        BIGNUM *bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
        ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
        BN_free(bn);
    }
    if (ok) {
        X509_set_version(x, 2);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 86400);
        X509_set_pubkey(x, pk);
        X509_NAME *nm = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(nm, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(host), -1, -1, 0);
        X509_set_issuer_name(x, nm);
        std::string san = std::string("DNS:") + host + ",DNS:localhost,IP:127.0.0.1";
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
        ok = ext && X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        ok = ok && X509_sign(x, pk, EVP_sha256()) > 0 &&
             PEM_write_bio_PrivateKey(kb, pk, nullptr, nullptr, 0, nullptr, nullptr) &&
             PEM_write_bio_X509(cb, x);
    }
    if (!ok) err = "cannot make a self-signed certificate: " + sslwhy("out of memory");
    // The key first, owner-only: a certificate is never there without its key.
    ok = ok && writefile(key, biotext(kb), 0600, err) && writefile(cert, biotext(cb), 0644, err);
    BIO_free(kb);
    BIO_free(cb);
    X509_free(x);
    EVP_PKEY_free(pk);
    return ok;
}

// A context for these files; null with err when they cannot serve.
SSL_CTX *makectx(const std::string &cert, const std::string &key, std::string &fp,
                 std::string &err) {
    ERR_clear_error();
    SSL_CTX *c = SSL_CTX_new(TLS_server_method());
    if (!c) {
        err = "cannot set up TLS: " + sslwhy("out of memory");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_num_tickets(c, 0);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_info_callback(c, infocb);
    // Memory BIO for writes: SSL_write never waits, so partial writes are not needed.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    if (!SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") ||
        !SSL_CTX_set_ciphersuites(
            c, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256")) {
        err = "cannot set the cipher suites: " + sslwhy("?");
        SSL_CTX_free(c);
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(c, cert.c_str()) != 1) {
        err = cert + ": not a usable certificate: " + sslwhy("cannot read");
        SSL_CTX_free(c);
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(c, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
            err = key + ": does not belong to the certificate " + cert;
        else
            err = key + ": not a usable private key: " + sslwhy("cannot read");
        ERR_clear_error();
        SSL_CTX_free(c);
        return nullptr;
    }
    if (SSL_CTX_check_private_key(c) != 1) {
        err = key + ": does not belong to the certificate " + cert;
        ERR_clear_error();
        SSL_CTX_free(c);
        return nullptr;
    }
    X509 *x = SSL_CTX_get0_certificate(c);
    char subj[256] = "?";
    if (x) X509_NAME_oneline(X509_get_subject_name(x), subj, sizeof subj);
    fp = std::string(subj) + ", SHA-256 fingerprint " + (x ? hexfp(x) : "?");
    return c;
}

// The files to serve with: the configured pair, else the self-signed one of
// the data directory, made when it is not there yet.
bool files(const Limits &l, std::string &cert, std::string &key, bool make, std::string &err) {
    if (!l.tls_cert.empty() || !l.tls_key.empty()) {
        if (l.tls_cert.empty() || l.tls_key.empty()) {
            err = "tls_cert and tls_key must be given together";
            return false;
        }
        cert = l.tls_cert;
        key = l.tls_key;
        return true;
    }
    const std::string &dir = kx::settings().datadir;
    cert = dir + "/" + SELFCERT;
    key = dir + "/" + SELFKEY;
    if (exists(cert) && exists(key)) return true;
    if (!make) {
        err = cert + " or " + key + " is missing";
        return false;
    }
    if (!makeself(cert, key, err)) return false;
    say("made a self-signed certificate: " + cert + ", its key " + key + " (owner-only)");
    return true;
}

} // namespace

bool setup(std::string &err) {
    const Limits &l = limits();
    if (l.tls_port < 0) return true;
    std::string cert, key, fp;
    if (!files(l, cert, key, true, err)) return false;
    SSL_CTX *c = makectx(cert, key, fp, err);
    if (!c) return false;
    if (ctx) SSL_CTX_free(ctx);
    ctx = c;
    say("certificate " + fp);
    return true;
}

void reload() {
    if (!ctx) return;
    std::string text, err, cert, key, fp;
    kx::Settings s;
    Limits l;
    if (!readconf("kxserver.toml", text, err) ||
        !(err = loadsettings(text, confname("kxserver.toml"), s, l)).empty()) {
        say("SIGHUP: certificate not reloaded: " + err + "; the one in use stays");
        return;
    }
    if (!files(l, cert, key, false, err)) {
        say("SIGHUP: certificate not reloaded: " + err + "; the one in use stays");
        return;
    }
    SSL_CTX *c = makectx(cert, key, fp, err);
    if (!c) {
        say("SIGHUP: certificate not reloaded: " + err + "; the one in use stays");
        return;
    }
    mutlimits().tls_cert = l.tls_cert;
    mutlimits().tls_key = l.tls_key;
    SSL_CTX_free(ctx); // sessions under way hold their own reference
    ctx = c;
    say("SIGHUP: certificate reloaded: " + fp);
}

void shutdown() {
    for (Conn *c : byfd)
        if (c) {
            int fd = c->fd;
            bool hs = !c->done;
            freeconn(c);
            if (hs) close(fd); // handshaking calls are ours; the others the service's
        }
    byfd.clear();
    handshaking = 0;
    if (ctx) SSL_CTX_free(ctx);
    ctx = nullptr;
}

void accept(int fd, uint32_t ip, void (*done)(int, uint32_t, void *), void *arg) {
    // Handshakes under way are bounded like calls: at most one per channel,
    // and max_calls_per_addr from one address.
    int most = limits().max_calls_per_addr, from = 0;
    for (const Conn *h : byfd)
        if (h && !h->done && h->ip == ip) from++;
    const char *why = nullptr;
    if (!ctx)
        why = "TLS is not set up";
    else if (handshaking >= static_cast<size_t>(kx::settings().channels))
        why = "too many handshakes under way";
    else if (most > 0 && from >= most)
        why = "too many handshakes from this address";
    if (why) {
        say("call from " + dotted(ip) + " refused: " + why);
        close(fd);
        return;
    }
    if (static_cast<size_t>(fd) >= byfd.size()) byfd.resize(static_cast<size_t>(fd) + 64);
    // A session left behind on this socket number belongs to a closed call.
    if (Conn *old = conn(fd)) freeconn(old);
    auto *c = new Conn;
    c->fd = fd;
    c->ip = ip;
    c->cb = done;
    c->arg = arg;
    BIO *rb = BIO_new_socket(fd, BIO_NOCLOSE);
    c->wbio = BIO_new(BIO_s_mem());
    c->ssl = SSL_new(ctx);
    c->timer = evtimer_new(base, timercb, c);
    byfd[static_cast<size_t>(fd)] = c;
    handshaking++;
    if (!rb || !c->wbio || !c->ssl || !c->timer) {
        BIO_free(rb);
        if (!c->ssl)
            BIO_free(c->wbio);
        else
            SSL_set_bio(c->ssl, nullptr, c->wbio);
        hsfail(c, "out of memory");
        return;
    }
    SSL_set_bio(c->ssl, rb, c->wbio);
    SSL_set_app_data(c->ssl, c);
    SSL_set_accept_state(c->ssl);
    timeval tv{limits().tls_timeout, 0};
    c->timing = event_add(c->timer, &tv) == 0;
    if (!hswait(c, EV_READ)) hsfail(c, "no event");
}

bool on(int fd) {
    Conn *c = conn(fd);
    return c && c->done;
}

ssize_t read(int fd, char *buf, size_t len) {
    Conn *c = conn(fd);
    if (!c || !c->done || c->failed) {
        errno = c ? ECONNRESET : EBADF;
        return -1;
    }
    if (len == 0) return 0;
    ERR_clear_error();
    int want = len > INT32_MAX ? INT32_MAX : static_cast<int>(len);
    int n = SSL_read(c->ssl, buf, want);
    int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, n);
    int e = errno;
    if (c->reneg) {
        sessionfail(*c, "the caller asked to renegotiate, which is refused");
        errno = ECONNRESET;
        return -1;
    }
    // What the session answers by itself (alerts, key updates) leaves now.
    if (!flushconn(*c)) {
        // The socket has failed; what was read still counts, the failure shows next.
        if (n > 0) return n;
        return -1;
    }
    switch (err) {
    case SSL_ERROR_NONE: recordclock(*c); return n;
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        recordclock(*c);
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_SYSCALL:
        if (e == 0) return 0;
        errno = e;
        return -1;
    default:
        sessionfail(*c, sslwhy("protocol error"));
        errno = ECONNRESET;
        return -1;
    }
}

ssize_t write(int fd, const char *buf, size_t len) {
    Conn *c = conn(fd);
    if (!c || !c->done || c->failed) {
        errno = c ? ECONNRESET : EBADF;
        return -1;
    }
    if (!flushconn(*c)) return -1;
    if (c->head < c->out.size()) {
        errno = EAGAIN;
        return -1;
    }
    if (len == 0) return 0;
    size_t take = len < CHUNK ? len : CHUNK;
    ERR_clear_error();
    int n = SSL_write(c->ssl, buf, static_cast<int>(take));
    if (n <= 0) {
        int err = SSL_get_error(c->ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            errno = EAGAIN;
            return -1;
        }
        sessionfail(*c, sslwhy("cannot write"));
        errno = ECONNRESET;
        return -1;
    }
    // The bytes are the session's now; the socket takes what it can.
    if (!flushconn(*c)) return -1;
    return n;
}

bool flush(int fd) {
    Conn *c = conn(fd);
    return !c || flushconn(*c);
}

size_t backlog(int fd) {
    Conn *c = conn(fd);
    return c ? c->out.size() - c->head : 0;
}

bool pending(int fd) {
    Conn *c = conn(fd);
    return c && c->done && !c->failed && SSL_pending(c->ssl) > 0;
}

void end(int fd, bool notify) {
    Conn *c = conn(fd);
    if (!c) return;
    if (notify && c->done && !c->failed) {
        ERR_clear_error();
        SSL_shutdown(c->ssl);
        flushconn(*c);
        ERR_clear_error();
    }
    freeconn(c);
}

} // namespace core::tls
