// -DENY on a name's addresses: each is checked as it is tried, a denied one
// is skipped for the next, and a name whose every address is denied is
// refused without a connection (a test resolver stands in for the system's).
#include "support/TestResolver.h"
#include "support/Window.h"

#include "net/AddressBlocks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace apptest {
using namespace vtest;
namespace {

const std::string kGranted = Bytes({0, 90, 0, 0, 0, 0, 0, 0});

std::string Request4a(uint16_t port, const std::string& name) {
    return Bytes({4, 1, port >> 8, port & 0xff, 0, 0, 0, 1}) + std::string(1, '\0') + name + std::string(1, '\0');
}

// A listening socket on ip:port, or -1.
int ListenOn(const char* ip, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

class Deny : public AppTest {
protected:
    void Listen(const std::string& list) {
        CreateListening();
        form->Relay1.Settings.Socks4A = true;
        form->Relay1.Settings.Deny = std::make_shared<const net::TAddressBlocks>(*net::TAddressBlocks::Parse(list));
    }
    std::string ReplyTo(Peer& c, const std::string& bytes) {
        c.Send(bytes);
        RunUntil([&] {
            c.Pump();
            return c.In.size() >= 8 || c.Eof;
        });
        return c.In.substr(0, 8);
    }
    vtest::TestResolver dns;
    Listener dst;  // 127.0.0.1
};

TEST_F(Deny, DeniedAddressOfANameIsSkippedForTheNext) {
    // The denied address has a listener too: reaching it would be seen.
    int denied = ListenOn("127.0.0.2", dst.Port());
    if (denied < 0) GTEST_SKIP() << "127.0.0.2:" << dst.Port() << " cannot be had";
    dns.Add("mixed.test", {"127.0.0.2", "127.0.0.1"});
    Listen("127.0.0.2");
    auto c = ConnectTo(port);
    EXPECT_EQ(ReplyTo(*c, Request4a(dst.Port(), "mixed.test")), kGranted);
    std::unique_ptr<Peer> d;
    ASSERT_TRUE(RunUntil([&] { return (d = dst.Accept()) != nullptr; }));
    auto grid = Grid();
    ASSERT_GE(grid.size(), 2u);
    EXPECT_EQ(grid[1][1], "127.0.0.1");
    EXPECT_LT(::accept(denied, nullptr, nullptr), 0) << "the denied address was connected to";
    ::close(denied);
}

TEST_F(Deny, NameWhoseEveryAddressIsDeniedIsRefused) {
    dns.Add("inside.test", {"127.0.0.1", "::1", "127.0.0.9"});
    Listen("127.0.0.0/8,::1");
    auto c = ConnectTo(port);
    EXPECT_EQ(ReplyTo(*c, Request4a(dst.Port(), "inside.test")),
              Bytes({0, 91, dst.Port() >> 8, dst.Port() & 0xff, 0, 0, 0, 1}));
    Settle();
    EXPECT_EQ(dst.Accept(), nullptr);
}

}  // namespace
}  // namespace apptest
