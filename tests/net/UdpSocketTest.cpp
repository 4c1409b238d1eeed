// The datagram socket keeps the loop's read rule: one notification, then
// silence until a receive; every datagram taken, an empty one included,
// asks for the next in the next pass.

#include "net/UdpSocket.h"
#include "support/TestConn.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A plain UDP socket on 127.0.0.1 for the far side.
struct Far {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Far() { ::close(fd); }
    void SendTo(uint16_t port, const std::string& d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(d.size()));
    }
};

net::TIpAddress Ip(const char* text) { return *net::ParseIpLiteral(text); }

int OpenFds() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
    return n;
}

class UdpSocket : public ::testing::Test {
protected:
    void SetUp() override {
        udp.Bind(Ip("127.0.0.1"));
        udp.OnRead = [this] {
            ++reads;
            if (!take) return;
            char buf[16];
            net::TIpAddress from;
            uint16_t port = 0;
            long n = udp.ReceiveFrom(buf, sizeof buf, from, port);
            if (n >= 0) got.push_back(std::string(buf, static_cast<size_t>(std::min<long>(n, sizeof buf))) + "/" +
                                      std::to_string(n));
        };
    }
    net::EventLoop loop;
    vtest::ExceptionRecorder errors{loop};
    net::TUdpSocket udp{loop};
    Far far;
    int reads = 0;
    bool take = true;
    std::vector<std::string> got;
};

TEST_F(UdpSocket, EveryDatagramIsTakenOnePerNotificationAndAnEmptyOneIsNoEnd) {
    ASSERT_NE(udp.LocalPort(), 0);
    far.SendTo(udp.LocalPort(), "one");
    far.SendTo(udp.LocalPort(), "");
    far.SendTo(udp.LocalPort(), std::string(40, 'x'));
    far.SendTo(udp.LocalPort(), "last");
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return got.size() == 4; }));
    // A datagram longer than the buffer is cut, and says how long it was.
    EXPECT_EQ(got, (std::vector<std::string>{"one/3", "/0", std::string(16, 'x') + "/40", "last/4"}));
    // The receive that found nothing left ends the notifications.
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return reads == 5; }));
    for (int i = 0; i < 5; ++i) loop.RunOnce(10);
    EXPECT_EQ(reads, 5);
}

TEST_F(UdpSocket, SkippedReceiveKeepsItSilentUntilTheNextOne) {
    take = false;
    far.SendTo(udp.LocalPort(), "a");
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return reads == 1; }));
    far.SendTo(udp.LocalPort(), "b");
    for (int i = 0; i < 5; ++i) loop.RunOnce(10);
    EXPECT_EQ(reads, 1);
    // Any receive re-arms it: what waits is reported again.
    take = true;
    char c;
    net::TIpAddress from;
    uint16_t port = 0;
    EXPECT_EQ(udp.ReceiveFrom(&c, 1, from, port), 1);
    EXPECT_EQ(from, Ip("127.0.0.1"));
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return got.size() == 1; }));
    EXPECT_EQ(got[0], "b/1");
}

TEST_F(UdpSocket, DualStackSendsToBothFamiliesAndClosesAtOnce) {
    net::TUdpSocket any(loop);
    net::TIpAddress six;
    six.family = AF_INET6;
    any.Bind(six);
    EXPECT_TRUE(any.SendTo("4", 1, Ip("127.0.0.1"), udp.LocalPort()));
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return got.size() == 1; }));
    EXPECT_EQ(got[0], "4/1");
    // An IPv4-only socket has no way to IPv6.
    EXPECT_FALSE(udp.SendTo("6", 1, Ip("::1"), any.LocalPort()));
    const int fds = OpenFds();
    any.Close();
    EXPECT_FALSE(any.IsOpen());
    EXPECT_FALSE(any.SendTo("x", 1, Ip("127.0.0.1"), udp.LocalPort()));
    EXPECT_EQ(OpenFds(), fds - 1);
}

}  // namespace
