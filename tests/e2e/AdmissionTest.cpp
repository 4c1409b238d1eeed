// Who holds one of the 64 places: clients that never complete their
// request give theirs up at the request time-out, and clients that have
// gone give theirs up as soon as their last bytes have gone on.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace e2e {
namespace {

constexpr int kLimit = 64;  // the most clients the proxy keeps

// A client that is turned away at accept: its connection ends unanswered.
bool Refused(uint16_t proxyPort, uint16_t destPort) {
    Fd c = Connect(proxyPort);
    if (!c) return false;
    SetIoTimeout(c.Get(), 5s);
    SendAll(c.Get(), Request(destPort));
    return RecvEnd(c.Get());
}

// Tries a fresh client again and again until one is granted, or time is up.
Fd ServedBy(uint16_t proxyPort, uint16_t destPort, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        Reply reply;
        Fd c = SocksConnect(proxyPort, destPort, &reply);
        if (c && reply == Granted()) return c;
        std::this_thread::sleep_for(50ms);
    }
    return Fd();
}

// Echoes one "ping" through a granted client.
bool Pings(int fd) { return SendAll(fd, "ping") && RecvExactly(fd, 4) == "ping"; }

// ----------------------------------------------------- the request time-out

// What a client sends before it stops and waits: nothing, or a part of a
// request of each kind the proxy takes.
struct HalfRequest {
    const char* name;
    std::string bytes;
    size_t answered;  // bytes the proxy answers before the request is whole
};

std::vector<HalfRequest> HalfRequests() {
    std::string v4 = Request(80);
    std::string v4a = v4;
    v4a[4] = v4a[5] = v4a[6] = 0;
    v4a[7] = 1;
    return {
        {"nothing", "", 0},
        {"SOCKS4 head", v4.substr(0, 3), 0},
        {"SOCKS4 without its user id", v4.substr(0, 8), 0},
        {"SOCKS4a without the name's end", v4a + "local", 0},
        {"SOCKS5 half a greeting", std::string("\x05\x02\x00", 3), 0},
        {"SOCKS5 greeting, no request", std::string("\x05\x01\x00", 3), 2},
        {"SOCKS5 half a request", std::string("\x05\x01\x00\x05\x01\x00\x01\x7f", 8), 2},
    };
}

TEST(RequestTimeOut, IdleAndHalfRequestsGiveTheirPlacesUp) {
    Server echo(Echo());
    Proxy proxy({"-P0", "-GO", "-SOCKS4A", "-SOCKS5", "-REQTIMEOUT1"});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    const auto kinds = HalfRequests();
    std::vector<Fd> held;
    std::vector<size_t> kindOf;
    for (int i = 0; i < kLimit; ++i) {
        const HalfRequest& k = kinds[static_cast<size_t>(i) % kinds.size()];
        held.push_back(Connect(port));
        ASSERT_TRUE(held.back()) << "client " << i;
        SetIoTimeout(held.back().Get(), 10s);
        if (!k.bytes.empty()) {
            ASSERT_TRUE(SendAll(held.back().Get(), k.bytes));
        }
        kindOf.push_back(static_cast<size_t>(i) % kinds.size());
    }
    // Every place is held until the first time-out: the next client is
    // turned away. (They all came within the second.)
    const auto lastCame = Clock::now();
    EXPECT_TRUE(Refused(port, echo.Port())) << "a 65th client was let in";

    Fd fresh = ServedBy(port, echo.Port(), lastCame + 2s);
    ASSERT_TRUE(fresh) << "no client was served within the time-out plus a second";
    EXPECT_TRUE(Pings(fresh.Get()));
    for (size_t i = 0; i < held.size(); ++i) {
        const HalfRequest& k = kinds[kindOf[i]];
        EXPECT_EQ(RecvExactly(held[i].Get(), k.answered).size(), k.answered) << k.name;
        EXPECT_TRUE(RecvEnd(held[i].Get())) << "client " << i << " (" << k.name << ") was not closed";
    }
    // A pair that relays is never timed out: still there a time-out later.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(Pings(fresh.Get())) << "a relaying pair was timed out";
    EXPECT_EQ(proxy.Terminate(), 0);
    EXPECT_EQ(proxy.Err(), std::vector<std::string>{});
}

// The login is part of the request: a client that stops before it, or in
// the middle of it, is closed at its time too.
TEST(RequestTimeOut, ALoginThatNeverComesIsTimedOut) {
    const std::string users = ::testing::TempDir() + "vantrelo-users-" + std::to_string(::getpid());
    // A yescrypt hash of some password; nobody gets as far as checking it.
    { std::ofstream(users) << "alice:$y$j9T$lFkwAaZa.9orPqpnOB/Sl1$9CvicEdyFkqhkZBnyeKjCJCZX5moyfMl4/zN5nU4uq5\n"; }
    Proxy proxy({"-P0", "-GO", "-SOCKS5", "-AUTH" + users, "-REQTIMEOUT1"});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    for (const std::string& sent : {std::string("\x05\x01\x02", 3), std::string("\x05\x01\x02\x01\x07some", 9)}) {
        Fd c = Connect(port);
        ASSERT_TRUE(c);
        SetIoTimeout(c.Get(), 10s);
        ASSERT_TRUE(SendAll(c.Get(), sent));
        EXPECT_EQ(RecvExactly(c.Get(), 2), std::string("\x05\x02", 2));
        const auto asked = Clock::now();
        EXPECT_TRUE(RecvEnd(c.Get()));
        EXPECT_LT(Clock::now() - asked, 3s);
    }
    std::remove(users.c_str());
}

TEST(RequestTimeOut, ZeroTakesItAway) {
    Server echo(Echo());
    Proxy proxy({"-P0", "-GO", "-REQTIMEOUT0"});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Fd slow = Connect(port);
    ASSERT_TRUE(slow);
    ASSERT_TRUE(SendAll(slow.Get(), Request(echo.Port()).substr(0, 4)));
    // Longer than the shortest time-out there is.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(SendAll(slow.Get(), Request(echo.Port()).substr(4)));
    std::string got = RecvExactly(slow.Get(), 8);
    EXPECT_EQ(Hex(Reply(got.begin(), got.end())), Hex(Granted()));
    EXPECT_TRUE(Pings(slow.Get()));
}

// Once the request is whole, the connect (here the handshake with an
// upstream server that never answers) is the outbound time-out's business.
TEST(RequestTimeOut, AConnectUnderWayIsNotCutShort) {
    std::atomic<bool> asked{false};
    Server silent([&](int fd) {
        SetIoTimeout(fd, 10s);
        if (RecvExactly(fd, 9).size() == 9) asked = true;
        RecvEnd(fd);
    });
    Proxy proxy({"-P0", "-GO", "-REQTIMEOUT1", "-RH127.0.0.1", std::to_string(silent.Port())});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Fd c = Connect(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(SendAll(c.Get(), Request(80)));
    ASSERT_TRUE(WaitUntil([&] { return asked.load(); }, 10s));
    pollfd p{c.Get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 2500), 0) << "the client heard something before the upstream answered";
    EXPECT_EQ(proxy.Terminate(), 0);
}

TEST(RequestTimeOut, ValuesThatAreNoWholeNumberAreRefused) {
    ExpectUsageErrors({"-P0", "-GO"}, {"-REQTIMEOUT", "-REQTIMEOUTx", "-REQTIMEOUT-1", "-REQTIMEOUT1.5", "-reqtimeout3 "},
                      "Error: -REQTIMEOUT needs a whole number of seconds, 0 or more, not \"");
}

// ------------------------------------------------- what the limit counts

// A destination that never reads: it notes when the proxy passes a client's
// end on (which it sees without reading), and keeps every connection open.
class Hoarder {
public:
    Hoarder()
        : server_([this](int fd) {
              pollfd p{fd, POLLRDHUP, 0};
              if (::poll(&p, 1, 10000) == 1 && (p.revents & POLLRDHUP)) ++ends_;
              std::lock_guard<std::mutex> lock(mu_);
              kept_.emplace_back(::dup(fd));
          }) {}
    uint16_t Port() const { return server_.Port(); }
    int Ends() const { return ends_.load(); }

private:
    std::atomic<int> ends_{0};
    std::mutex mu_;
    std::vector<Fd> kept_;
    Server server_;
};

class Limit : public ::testing::TestWithParam<RelayPath> {};

// Rounds of 64 short pairs, back to back: each client sends 50 000 bytes to
// a destination that does not read them and closes. Every client is served,
// and the half-ended pairs that stay behind never let a 65th live one in.
TEST_P(Limit, ClientsThatHaveGoneHoldNoPlace) {
    Hoarder dest;
    Proxy proxy(SwitchesFor(GetParam()));
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    const int rounds = Sanitized() ? 3 : 6;
    const std::string payload(50000, 'x');
    std::atomic<int> refused{0};
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::thread> clients;
        for (int i = 0; i < kLimit; ++i)
            clients.emplace_back([&] {
                Reply reply;
                Fd c = SocksConnect(port, dest.Port(), &reply);
                if (!c || reply != Granted()) {
                    ++refused;
                    return;
                }
                SendAll(c.Get(), payload);
            });
        for (auto& t : clients) t.join();
        // Every client has gone; the proxy has passed their ends on.
        ASSERT_TRUE(WaitUntil([&] { return dest.Ends() + refused.load() >= kLimit * (r + 1); }, 20s))
            << "round " << r << ": " << dest.Ends() << " ends passed on";
    }
    EXPECT_EQ(refused.load(), 0) << "of " << rounds * kLimit << " clients";

    // Exact all the same: 64 live clients hold every place.
    Server echo(Echo());
    std::vector<Fd> live;
    for (int i = 0; i < kLimit; ++i) {
        Reply reply;
        live.push_back(SocksConnect(port, echo.Port(), &reply));
        ASSERT_EQ(Hex(reply), Hex(Granted())) << "live client " << i;
    }
    EXPECT_TRUE(Refused(port, echo.Port())) << "a 65th live client was let in";
    EXPECT_TRUE(Pings(live.front().Get()));
    live.pop_back();
    Fd again = ServedBy(port, echo.Port(), Clock::now() + 10s);
    EXPECT_TRUE(again) << "the place of a client that left was not given again";
}

// A client that has ended while its last bytes still wait for a destination
// that does not take them still counts, until they have gone on.
TEST_P(Limit, AClientWhoseLastBytesWaitStillCounts) {
    std::atomic<bool> take{false};
    std::atomic<uint64_t> taken{0};
    Server stuck([&](int fd) {
        WaitUntil([&] { return take.load(); }, 60s);
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) taken += static_cast<uint64_t>(n);
    });
    Server echo(Echo());
    Proxy proxy(SwitchesFor(GetParam()));
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);

    Reply reply;
    Fd sender = SocksConnect(port, stuck.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    // As much as the way takes, until it takes no more for a while.
    std::string chunk(65536, 's');
    uint64_t sent = 0;
    auto quietSince = Clock::now();
    const auto bound = Clock::now() + 30s;
    while (Clock::now() - quietSince < 300ms && Clock::now() < bound && sent < (256u << 20)) {
        ssize_t n = ::send(sender.Get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<uint64_t>(n);
            quietSince = Clock::now();
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_LT(Clock::now(), bound);
    ::shutdown(sender.Get(), SHUT_WR);

    std::vector<Fd> live;
    for (int i = 0; i < kLimit - 1; ++i) {
        live.push_back(SocksConnect(port, echo.Port(), &reply));
        ASSERT_EQ(Hex(reply), Hex(Granted())) << "live client " << i;
    }
    EXPECT_TRUE(Refused(port, echo.Port())) << "the client whose bytes wait was not counted";

    take = true;
    ASSERT_TRUE(WaitUntil([&] { return taken.load() == sent; }, 30s)) << taken.load() << " of " << sent;
    Fd fresh = ServedBy(port, echo.Port(), Clock::now() + 10s);
    EXPECT_TRUE(fresh) << "its place was not given up once its bytes had gone on";
}

// A destination that answers and ends leaves a half-closed pair: its
// client is still there (it may send more) and keeps its place until it
// ends its side too.
TEST_P(Limit, AClientWhoseDestinationEndedKeepsItsPlace) {
    Server answers([](int fd) {
        SendAll(fd, "bye");
        ::shutdown(fd, SHUT_WR);
        RecvEnd(fd);
    });
    Server echo(Echo());
    Proxy proxy(SwitchesFor(GetParam()));
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    std::vector<Fd> staying;
    for (int i = 0; i < kLimit; ++i) {
        Reply reply;
        staying.push_back(SocksConnect(port, answers.Port(), &reply));
        ASSERT_EQ(Hex(reply), Hex(Granted())) << "client " << i;
        ASSERT_EQ(RecvExactly(staying.back().Get(), 3), "bye");
        ASSERT_TRUE(RecvEof(staying.back().Get())) << "client " << i;
    }
    EXPECT_TRUE(Refused(port, echo.Port())) << "a client still there lost its place";
    staying.front().Reset();
    Fd fresh = ServedBy(port, echo.Port(), Clock::now() + 10s);
    ASSERT_TRUE(fresh) << "the place of a client that ended its side was not given again";
    EXPECT_TRUE(Pings(fresh.Get()));
}

// Whether a status line after the first `from` ones is exactly text.
bool SaysAfter(const Proxy& proxy, size_t from, const std::string& text) {
    return WaitUntil(
        [&] {
            const auto out = proxy.Out();
            for (size_t i = from; i < out.size(); ++i)
                if (out[i] == text) return true;
            return false;
        },
        10s);
}

// The count shown is the count the limit holds to: a client whose end has
// gone on leaves both, and one the request time-out closes leaves both.
TEST_P(Limit, TheCountShownIsWhatTheLimitCounts) {
    Hoarder dest;
    Proxy proxy(SwitchesFor(GetParam(), {"-MAXCONN2", "-REQTIMEOUT2"}));
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Reply reply;
    Fd ended = SocksConnect(port, dest.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    ASSERT_TRUE(SaysAfter(proxy, 0, "1 Client(s) connected"));
    size_t seen = proxy.Out().size();
    ASSERT_EQ(::shutdown(ended.Get(), SHUT_WR), 0);
    ASSERT_TRUE(WaitUntil([&] { return dest.Ends() == 1; }, 10s));
    EXPECT_TRUE(SaysAfter(proxy, seen, "0 Client(s) connected"));
    // Its place is free: two more fit, and no third.
    Server echo(Echo());
    std::vector<Fd> live;
    for (int i = 0; i < 2; ++i) {
        live.push_back(SocksConnect(port, echo.Port(), &reply));
        ASSERT_EQ(Hex(reply), Hex(Granted())) << "client " << i;
    }
    EXPECT_TRUE(SaysAfter(proxy, seen, "2 Client(s) connected"));
    EXPECT_TRUE(Refused(port, echo.Port()));
    for (const auto& l : proxy.Out()) EXPECT_NE(l, "3 Client(s) connected");
    seen = proxy.Out().size();
    live.clear();
    ASSERT_TRUE(SaysAfter(proxy, seen, "0 Client(s) connected"));
    // A client that says nothing: counted, then gone with the time-out. Its
    // accept shows nothing (only a connect made and a pair's end do), so a
    // pair opened beside it shows it.
    Fd silent = Connect(port);
    seen = proxy.Out().size();
    Fd beside = SocksConnect(port, echo.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    ASSERT_TRUE(SaysAfter(proxy, seen, "2 Client(s) connected"));
    seen = proxy.Out().size();
    beside.Reset();
    ASSERT_TRUE(SaysAfter(proxy, seen, "1 Client(s) connected"));
    seen = proxy.Out().size();
    EXPECT_TRUE(RecvEnd(silent.Get()));
    EXPECT_TRUE(SaysAfter(proxy, seen, "0 Client(s) connected"));
}

INSTANTIATE_TEST_SUITE_P(Paths, Limit, ::testing::ValuesIn(RelayPaths()),
                         [](const ::testing::TestParamInfo<RelayPath>& i) { return i.param.name; });

}  // namespace
}  // namespace e2e
