// The record layer under a TLS call's socket: a send is taken whole or not
// at all, so bytes offered after a refused send never mix with what the
// session holds; decrypted bytes left over are pending without the socket.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "host/core/core.h"
#include "host/core/tls.h"
#include "tests/host/loop.h"

namespace {

using namespace std::chrono_literals;

class Tls : public ::testing::Test {
  protected:
    int fd[2] = {-1, -1};
    std::string dir;
    SSL_CTX *cctx = nullptr;
    SSL *client = nullptr;
    bool offered = false;
    std::string olddir;
    int oldport = 0;

    static void done(int, uint32_t, void *arg) { *static_cast<bool *>(arg) = true; }

    void SetUp() override {
        dir = (std::filesystem::temp_directory_path() / "kxtlsXXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        olddir = core::mutsettings().datadir;
        oldport = core::mutlimits().tls_port;
        core::mutsettings().datadir = dir;
        core::mutlimits().tls_port = 0;
        std::string err;
        ASSERT_TRUE(core::tls::setup(err)) << err;
        core::base = event_base_new();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        fcntl(fd[0], F_SETFL, O_NONBLOCK);
        core::tls::accept(fd[0], 0x0100007f, done, &offered);
        cctx = SSL_CTX_new(TLS_client_method());
        client = SSL_new(cctx);
        SSL_set_fd(client, fd[1]);
        int rc = 0;
        std::thread t([&] { rc = SSL_connect(client); });
        bool ok = kxtest::rununtil(
            core::base, [&] { return offered; }, 5000ms);
        t.join();
        ASSERT_TRUE(ok);
        ASSERT_EQ(rc, 1);
        ASSERT_TRUE(core::tls::on(fd[0]));
    }
    void TearDown() override {
        core::tls::end(fd[0], false);
        core::tls::shutdown();
        SSL_free(client);
        SSL_CTX_free(cctx);
        close(fd[0]);
        close(fd[1]);
        event_base_free(core::base);
        core::base = nullptr;
        std::filesystem::remove_all(dir);
        core::mutsettings().datadir = olddir;
        core::mutlimits().tls_port = oldport;
    }
    // Everything the client can read now, and what arrives within a moment.
    std::string drain() {
        std::string got;
        char buf[16384];
        fcntl(fd[1], F_SETFL, O_NONBLOCK);
        for (int idle = 0; idle < 50;) {
            int n = SSL_read(client, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                idle = 0;
                core::tls::flush(fd[0]);
            } else {
                idle++;
                core::tls::flush(fd[0]);
                std::this_thread::sleep_for(1ms);
            }
        }
        fcntl(fd[1], F_SETFL, 0);
        return got;
    }
};

TEST_F(Tls, ASendIsTakenWholeOrNotAtAll) {
    int small = 4096;
    setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string sent;
    char c = 'a';
    // Blocks of a new letter each until one is refused while ciphertext waits.
    for (int i = 0; i < 64; i++, c++) {
        std::string block(20000, c);
        ssize_t n = core::tls::write(fd[0], block.data(), block.size());
        if (n < 0) {
            EXPECT_EQ(errno, EAGAIN);
            EXPECT_GT(core::tls::backlog(fd[0]), 0u);
            break;
        }
        ASSERT_EQ(n, static_cast<ssize_t>(block.size())) << "a send is taken whole";
        sent += block;
    }
    ASSERT_GT(core::tls::backlog(fd[0]), 0u) << "the socket never filled";
    // Another block offered now is not taken either, and mixes with nothing.
    std::string other(100, '!');
    EXPECT_LT(core::tls::write(fd[0], other.data(), other.size()), 0);
    EXPECT_EQ(drain(), sent);
    EXPECT_EQ(core::tls::backlog(fd[0]), 0u);
    EXPECT_EQ(core::tls::write(fd[0], other.data(), other.size()), 100);
    EXPECT_EQ(drain(), other);
}

TEST_F(Tls, DecryptedBytesLeftOverArePending) {
    ASSERT_EQ(SSL_write(client, "hello", 5), 5);
    char buf[8];
    ssize_t got = 0;
    ASSERT_TRUE(kxtest::rununtil(
        core::base,
        [&] {
            got = core::tls::read(fd[0], buf, 2);
            return got > 0;
        },
        2000ms));
    EXPECT_EQ(got, 2);
    EXPECT_EQ(std::string(buf, 2), "he");
    // The rest of the record is in the session, not in the socket.
    EXPECT_TRUE(core::tls::pending(fd[0]));
    EXPECT_EQ(core::tls::read(fd[0], buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "llo");
    EXPECT_FALSE(core::tls::pending(fd[0]));
    EXPECT_LT(core::tls::read(fd[0], buf, sizeof buf), 0);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Tls, GarbageEndsTheSession) {
    // Bytes that are no record end the session: reset, and it stays so.
    ASSERT_EQ(::write(fd[1], "\x17\x03\x03\x00\x05garbage", 12), 12);
    char buf[8];
    ssize_t n = -1;
    ASSERT_TRUE(kxtest::rununtil(
        core::base,
        [&] { return (n = core::tls::read(fd[0], buf, sizeof buf)) >= 0 || errno != EAGAIN; },
        2000ms));
    EXPECT_LT(n, 0);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_LT(core::tls::write(fd[0], "x", 1), 0);
    EXPECT_EQ(errno, ECONNRESET);
}

} // namespace
