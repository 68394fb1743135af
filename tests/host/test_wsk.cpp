// The module's Windows Sockets calls on POSIX sockets: error codes as the
// module tells them apart, no SIGPIPE, address text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/core/core.h"

namespace {

TEST(Wsk, ErrnoMapsToTheCodesTheModuleKnows) {
    EXPECT_EQ(core::wsaerr(EAGAIN), 10035);
    EXPECT_EQ(core::wsaerr(EWOULDBLOCK), 10035);
    EXPECT_EQ(core::wsaerr(EINTR), 10035);
    EXPECT_EQ(core::wsaerr(ECONNRESET), 10054);
    EXPECT_EQ(core::wsaerr(EPIPE), 10054);
    EXPECT_EQ(core::wsaerr(EBADF), 11000 + EBADF);
    // Every other errno gets a code of its own, never one of the two above.
    for (int e = 1; e < 134; e++) {
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNRESET || e == EPIPE)
            continue;
        EXPECT_NE(core::wsaerr(e), 10035) << e;
        EXPECT_NE(core::wsaerr(e), 10054) << e;
    }
}

class Pair : public ::testing::Test {
  protected:
    int fd[2];
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        fcntl(fd[0], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        close(fd[0]);
        if (fd[1] >= 0) close(fd[1]);
    }
};

TEST_F(Pair, RecvAndSendOnNonBlockingSockets) {
    char buf[8];
    EXPECT_EQ(wsk::recv(fd[0], buf, sizeof buf, 0), wsk::SOCKET_ERROR);
    EXPECT_EQ(wsk::WSAGetLastError(), wsk::WSAEWOULDBLOCK);
    EXPECT_EQ(wsk::send(fd[1], "abc", 3, 0), 3);
    EXPECT_EQ(wsk::recv(fd[0], buf, sizeof buf, 0), 3);
    close(fd[1]);
    fd[1] = -1;
    EXPECT_EQ(wsk::recv(fd[0], buf, sizeof buf, 0), 0); // end of data
    // A send to a closed peer fails as a reset, and raises no SIGPIPE.
    EXPECT_EQ(wsk::send(fd[0], "x", 1, 0), wsk::SOCKET_ERROR);
    EXPECT_EQ(wsk::WSAGetLastError(), wsk::WSAECONNRESET);
}

TEST_F(Pair, BadArgumentsFailWithoutTouchingTheSocket) {
    char buf[4];
    EXPECT_EQ(wsk::recv(~static_cast<wsksock>(0), buf, 4, 0), wsk::SOCKET_ERROR);
    EXPECT_EQ(wsk::WSAGetLastError(), 11000 + EBADF);
    EXPECT_EQ(wsk::send(fd[0], buf, -1, 0), wsk::SOCKET_ERROR);
    EXPECT_EQ(wsk::WSAGetLastError(), 11000 + EINVAL);
    EXPECT_EQ(wsk::recv(fd[0], buf, 4, 0x40), wsk::SOCKET_ERROR);
    EXPECT_EQ(wsk::WSAGetLastError(), 11000 + EINVAL);
}

TEST(Wsk, AddressTextFromNetworkOrder) {
    EXPECT_STREQ(wsk::inet_ntoa(htonl(0x7f000001)), "127.0.0.1");
    EXPECT_STREQ(wsk::inet_ntoa(htonl(0xc0a80a02)), "192.168.10.2");
    EXPECT_STREQ(wsk::inet_ntoa(0), "0.0.0.0");
}

} // namespace
