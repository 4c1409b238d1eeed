// Chaining through a scripted upstream SOCKS4 server: what it is asked,
// its refusal, and its silence, which holds back only its own client.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <future>
#include <poll.h>

namespace e2e {
namespace {

// What the scripted upstream does depends on the port it is asked for.
constexpr uint16_t kRefuse = 1001;
constexpr uint16_t kSilent = 1002;
constexpr uint16_t kGrant = 1003;  // then it echoes

class Chained : public ::testing::Test {
protected:
    Chained()
        : upstream_([this](int fd) { Script(fd); }),
          proxy_({"-P0", "-GO", "-RH127.0.0.1", std::to_string(upstream_.Port())}) {}
    void SetUp() override {
        port_ = proxy_.WaitListening();
        ASSERT_NE(port_, 0);
    }

    void Script(int fd) {
        std::string req = RecvExactly(fd, 9);
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(req);
        }
        if (req.size() < 9) return;
        uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(req[2]) << 8) | static_cast<uint8_t>(req[3]));
        if (port == kRefuse) {
            SendAll(fd, Refused().data(), 8);
        } else if (port == kSilent) {
            SetIoTimeout(fd, 90s);  // longer than the proxy's handshake deadline
            silentEnd_.set_value(RecvEof(fd));
        } else if (SendAll(fd, Granted().data(), 8)) {
            Echo()(fd);
        }
    }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

    // A pair through the granting upstream carries data both ways.
    void ExpectGrantedPairRelays(uint64_t seed) {
        Reply reply;
        Fd s = SocksConnect(port_, kGrant, &reply);
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        const std::string data = Stream(seed).Take(1u << 20);
        std::thread writer([&] { SendAll(s.Get(), data); });
        std::string back = RecvExactly(s.Get(), data.size());
        writer.join();
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data);
    }
    void ExpectRefusedThenClosed(uint16_t dest) {
        Reply reply;
        Fd s = SocksConnect(port_, dest, &reply);
        EXPECT_EQ(Hex(reply), Hex(Refused()));
        EXPECT_TRUE(RecvEof(s.Get()));
    }

    std::mutex mu_;
    std::vector<std::string> requests_;
    std::promise<bool> silentEnd_;  // true: the proxy closed its connection
    Server upstream_;
    Proxy proxy_;
    uint16_t port_ = 0;
};

TEST_F(Chained, UpstreamIsAskedForTheDestinationAndItsRefusalReachesTheClient) {
    ExpectRefusedThenClosed(kRefuse);
    ExpectGrantedPairRelays(21);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // CONNECT to 127.0.0.1 at the requested port, with an empty user id.
    EXPECT_EQ(reqs[0], std::string("\x04\x01\x03\xE9\x7F\x00\x00\x01\x00", 9));
    EXPECT_EQ(reqs[1], std::string("\x04\x01\x03\xEB\x7F\x00\x00\x01\x00", 9));
}

TEST_F(Chained, SilentUpstreamTimesOutWhileOtherPairsGoOn) {
    Fd silent = Connect(port_);
    ASSERT_TRUE(silent);
    ASSERT_TRUE(SendAll(silent.Get(), Request(kSilent)));
    // Bounded: the proxy's deadline is 30 s.
    SetIoTimeout(silent.Get(), 60s);

    ExpectGrantedPairRelays(22);
    ExpectRefusedThenClosed(kRefuse);
    pollfd p{silent.Get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the silent upstream's client was answered early";

    std::string got = RecvExactly(silent.Get(), 8);
    EXPECT_EQ(Hex(Reply(got.begin(), got.end())), Hex(Refused()));
    EXPECT_TRUE(RecvEof(silent.Get()));
    // The proxy gave up on its upstream connection too.
    auto end = silentEnd_.get_future();
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(end.get());
}

}  // namespace
}  // namespace e2e
