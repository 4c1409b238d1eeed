// A UDP association in the window's table: one row for its life, with the
// datagram bytes each way, cleared when its control connection ends.
#include "support/Window.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace apptest {
using namespace vtest;
namespace {

// Checks that a SOCKS5 UDP association has a table row while its TCP control connection lives, and
// that Stop closes relay and BIND ports. Each test sends raw request bytes built by B over TCP and
// takes the port to use from the reply. Datagrams then go through Udp sockets, with RunUntil
// running the form's loop between polls. The control connection must stay open until the end,
// because closing it clears the row.
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// A non-blocking UDP socket on 127.0.0.1; Send goes to a port there.
struct Udp {
    // Non-blocking, because Take is polled from inside RunUntil and a blocking receive would hold
    // up the loop that has to deliver the datagram.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    Udp() {
        // The port stays zero here, so the system picks a free one, which is then read back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Udp() { ::close(fd); }
    void Send(uint16_t to, const std::string& d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A datagram that has come, or empty.
    std::string Take() const {
        char buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Empty stands for nothing yet, an error and a zero-length datagram alike, so the tests
        // send datagrams with data in them.
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

class UdpTable : public AppTest {};

TEST_F(UdpTable, OneRowPerAssociationWithItsDatagramBytes) {
    Create({"-P0", "-SOCKS5", "-UDP"});
    ASSERT_NE(Start(), 0);
    Udp client, dest;
    auto control = ConnectTo(port);
    control->Send(B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(RunUntil([&] {
        control->Pump();
        return control->In.size() >= 12;
    }));
    // The port follows the 2-byte method answer, 4 header bytes and 4 address bytes, so it sits at
    // 10 and 11. The unsigned casts stop a high byte from sign-extending: 0x9C, 0x40 gives 40000.
    const uint16_t relay = static_cast<uint16_t>((static_cast<uint8_t>(control->In[10]) << 8) |
                                                 static_cast<uint8_t>(control->In[11]));
    const std::string row1 = "UDP 127.0.0.1:" + std::to_string(relay);
    ASSERT_EQ(Grid().size(), 2u);
    EXPECT_EQ(Grid()[1][1], row1);
    // Out: the data without its header; back: the answer with one.
    client.Send(relay, B({0, 0, 0, 1, 127, 0, 0, 1, dest.port >> 8, dest.port & 0xff}) + "hello");
    std::string atDest;
    // Receiving removes the datagram from the socket, so the condition has to keep what it took.
    ASSERT_TRUE(RunUntil([&] { return !(atDest = dest.Take()).empty(); }));
    EXPECT_EQ(atDest, "hello");
    sockaddr_in relayOut{};
    {
        // Answer to where it came from: the association's outward socket.
        char buf[64];
        socklen_t len = sizeof relayOut;
        // Take does not report the sender, so a second datagram is read with recvfrom to learn
        // where the answer must go.
        client.Send(relay, B({0, 0, 0, 1, 127, 0, 0, 1, dest.port >> 8, dest.port & 0xff}) + "again");
        ssize_t n = -1;
        ASSERT_TRUE(RunUntil([&] {
            n = ::recvfrom(dest.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&relayOut), &len);
            return n >= 0;
        }));
        ::sendto(dest.fd, "answer!", 7, 0, reinterpret_cast<sockaddr*>(&relayOut), len);
    }
    std::string back;
    ASSERT_TRUE(RunUntil([&] { return !(back = client.Take()).empty(); }));
    // An IPv4 answer has a 10-byte header: 2 reserved, 1 fragment, 1 address type, 4 address and 2
    // port.
    EXPECT_EQ(back.substr(10), "answer!");
    // "hello" and "again" make 10 bytes out, "answer!" makes 7 back; the headers are not counted.
    ASSERT_TRUE(RunUntil([&] { return Grid()[1][2] == "10" && Grid()[1][3] == "7"; }));
    EXPECT_EQ(Grid()[1][0], "127.0.0.1");
    EXPECT_EQ(Grid()[1][1], row1);
    control->Close();
    ASSERT_TRUE(RunUntil([&] { return Grid()[1][1].empty(); }));
}

}  // namespace
}  // namespace apptest

namespace apptest {
namespace {

// The socket is connected so that the system reports an unreachable port on it as a refused
// receive.
bool UdpClosed(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::send(fd, "x", 1, 0);
    // 200 ms at most. An open port that stays silent runs into this limit and counts as not
    // closed.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // errno is tested before the close below, which could overwrite it.
    const bool refused = ::recv(fd, &c, 1, 0) < 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

bool TcpClosed(uint16_t port) {
    auto c = ConnectTo(port);
    c->Pump();
    return c->Broken;
}

// High byte first: 4, 56 gives 1080. There is no length check, so wait for the whole reply before
// calling.
uint16_t PortAt(const std::string& s, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

// Stop ends what waits beside the pairs too: associations and BINDs that
// nobody has connected to yet lose their sockets, and a new start works.
TEST_F(UdpTable, StopClosesAssociationsAndWaitingBinds) {
    Create({"-P0", "-SOCKS5", "-UDP", "-BIND"});
    ASSERT_NE(Start(), 0);
    auto udp = ConnectTo(port);
    udp->Send(B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    auto bind = ConnectTo(port);
    bind->Send(B({4, 2, 0, 0, 127, 0, 0, 1, 0}));
    ASSERT_TRUE(RunUntil([&] {
        udp->Pump();
        bind->Pump();
        return udp->In.size() >= 12 && bind->In.size() >= 8;
    }));
    const uint16_t relay = PortAt(udp->In, 10), listening = PortAt(bind->In, 2);
    // Shows that the probe can tell an open port, without which the same probe after Stop would
    // prove nothing.
    ASSERT_FALSE(TcpClosed(listening));
    Stop();
    ASSERT_TRUE(RunUntil([&] {
        udp->Pump();
        bind->Pump();
        return udp->Closed() && bind->Closed();
    }));
    EXPECT_TRUE(UdpClosed(relay));
    EXPECT_TRUE(TcpClosed(listening));
    EXPECT_NE(Start(), 0);
}

}  // namespace
}  // namespace apptest
