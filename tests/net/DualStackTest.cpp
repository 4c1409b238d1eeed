// A server listening on an IPv6 address: with "::" IPv4 clients arrive too,
// and each client has the address of its own family, an IPv4 one never in
// its mapped form, for display and for admission alike.
#include "ComponentHarness.h"

#include "buffsock/BufferedComponents.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

namespace {

using vtest::Fd;

const net::TSocketClass kProbe = net::SocketClassOf<vtest::ProbeSocket>();

// The connect is non-blocking, so EINPROGRESS is normal and poll waits up to five seconds for
// writability. Failure gives a default Fd, which the caller detects by testing Get() >= 0.
Fd RawConnect6(uint16_t port) {
    Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) return Fd();
    pollfd p{fd.Get(), POLLOUT, 0};
    if (::poll(&p, 1, 5000) != 1) return Fd();
    return fd;
}

// The client's local port is the peer port the server should report for it.
uint16_t LocalPort6(int fd) {
    sockaddr_in6 sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin6_port);
}

class DualStack : public vtest::LoopTest {};

// Each entry list meets one IPv4 and one IPv6 client. "127" admits the first by its leading
// component, and the mapped entry admits neither, because the IPv4 client is compared as
// 127.0.0.1.
TEST_F(DualStack, EachClientHasItsOwnFamilysAddressForDisplayAndAdmission) {
    struct Case {
        std::vector<std::string> entries;  // hrAccept
        bool v4, v6;                       // admitted
    } cases[] = {
        {{"*"}, true, true},
        {{"::1"}, false, true},
        {{"127.0.0.1"}, true, false},
        {{"127", "::2"}, true, false},
        {{"::ffff:127.0.0.1"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries[0]);
        buffsock::TBinaryServer server(loop);
        server.Restriction = net::hrAccept;
        server.RestrictedHosts = c.entries;
        std::vector<std::pair<std::string, int>> accepted;
        std::vector<std::string> refused;
        // Counts both outcomes, so a wait ends whether the client is accepted or refused.
        int decided = 0;
        server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase* s) {
            accepted.emplace_back(s->PeerAddress(), s->PeerPort());
            ++decided;
        };
        server.OnReject = [&](net::TSockCtrl*, net::TSocketBase* s) {
            refused.push_back(s->PeerAddress());
            ++decided;
        };
        server.SetAddress("::");
        // Port 0 lets the system pick a free port, read back through PortNumber once listening.
        server.SetPort("0");
        server.Listen(kProbe);
        ASSERT_EQ(server.Socket()->State(), net::TSocketState::Listening);
        uint16_t port = server.PortNumber();
        ASSERT_NE(port, 0);

        Fd four = vtest::RawConnect(port);
        ASSERT_TRUE(four.Get() >= 0);
        // Waiting for this decision before the second client connects fixes the order of the
        // recorded entries.
        ASSERT_TRUE(WaitFor([&] { return decided == 1; }));
        Fd six = RawConnect6(port);
        ASSERT_TRUE(six.Get() >= 0);
        ASSERT_TRUE(WaitFor([&] { return decided == 2; }));

        std::vector<std::pair<std::string, int>> wantAccepted;
        std::vector<std::string> wantRefused;
        if (c.v4) {
            wantAccepted.emplace_back("127.0.0.1", vtest::LocalPort(four.Get()));
        } else {
            wantRefused.push_back("127.0.0.1");
        }
        if (c.v6) {
            wantAccepted.emplace_back("::1", LocalPort6(six.Get()));
        } else {
            wantRefused.push_back("::1");
        }
        EXPECT_EQ(accepted, wantAccepted);
        EXPECT_EQ(refused, wantRefused);
        // The handlers capture locals declared after the server, which are destroyed before it, so
        // connections are closed while those still exist.
        server.CloseAll();
    }
}

}  // namespace
