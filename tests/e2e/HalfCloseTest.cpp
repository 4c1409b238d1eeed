// Peers that end only their sending direction get the other direction in
// full, and the pair ends once both directions have.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <future>
#include <sys/socket.h>

namespace e2e {
namespace {

class HalfClosed : public ::testing::TestWithParam<RelayPath> {
protected:
    void SetUp() override {
        port_ = proxy_.WaitListening();
        ASSERT_NE(port_, 0);
        idleFds_ = FdCountOf(proxy_.Pid());
    }
    std::string Via() const { return "127.0.0.1:" + std::to_string(port_); }
    // Every pair gone: the last status line and the descriptors say so.
    void ExpectIdle() {
        EXPECT_TRUE(WaitUntil([&] { return FdCountOf(proxy_.Pid()) == idleFds_; }, 10s))
            << FdCountOf(proxy_.Pid()) << " descriptors, " << idleFds_ << " when idle";
        // The line was printed before the descriptors closed; its way
        // through the pipe to the reader thread takes a moment more.
        WaitUntil([&] {
            auto out = proxy_.Out();
            return !out.empty() && out.back() == "0 Client(s) connected";
        }, 10s);
        auto out = proxy_.Out();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), "0 Client(s) connected");
    }

    Proxy proxy_{SwitchesFor(GetParam())};
    uint16_t port_ = 0;
    int idleFds_ = -1;
};

// The request goes out, the tool ends its sending side, and the answer
// still comes back whole.
TEST_P(HalfClosed, NcatAndSocatGetTheWholeResponseAfterEndingTheirRequest) {
    auto body = std::make_shared<const std::string>(Stream(21).Take(Scaled(4u << 20)));
    Server http(HttpBody(body));
    const std::string dest = std::to_string(http.Port());
    const std::vector<std::pair<std::string, std::vector<std::string>>> tools = {
        {"ncat", {"ncat", "--proxy", Via(), "--proxy-type", "socks4", "127.0.0.1", dest}},
        {"socat", {"socat", "-t", "30", "-", "SOCKS4:127.0.0.1:127.0.0.1:" + dest + ",socksport=" + std::to_string(port_)}},
    };
    for (const auto& [name, argv] : tools) {
        SCOPED_TRACE(name);
        ToolResult r = RunTool(argv, "GET / HTTP/1.0\r\n\r\n", 60s);
        EXPECT_EQ(r.status, 0) << r.err;
        const size_t head = r.out.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos) << "no response head";
        EXPECT_EQ(r.out.size() - head - 4, body->size());
        EXPECT_TRUE(r.out.compare(head + 4, std::string::npos, *body) == 0) << "the body differs";
    }
    ExpectIdle();
}

// The destination greets, ends its sending side and goes on reading.
TEST_P(HalfClosed, ADestinationThatEndsFirstStillGetsWhatTheClientSendsAfterwards) {
    const uint64_t size = Scaled(8u << 20);
    std::promise<Transfer> received;
    auto result = received.get_future();
    Server dest([&](int fd) {
        SendAll(fd, "hello\n");
        ::shutdown(fd, SHUT_WR);
        received.set_value(RecvStream(fd, 22, size));
    });
    Reply reply;
    Fd c = SocksConnect(port_, dest.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    EXPECT_EQ(RecvExactly(c.Get(), 6), "hello\n");
    EXPECT_TRUE(RecvEof(c.Get())) << "the destination's end reaches the client";
    Transfer sent = SendStream(c.Get(), 22, size);
    EXPECT_TRUE(sent.ok);
    ::shutdown(c.Get(), SHUT_WR);
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    Transfer got = result.get();
    EXPECT_TRUE(got.ok) << "first bad byte " << got.firstBad.value_or(0);
    EXPECT_EQ(got.bytes, size);
    c.Reset();
    ExpectIdle();
}

INSTANTIATE_TEST_SUITE_P(Paths, HalfClosed, ::testing::ValuesIn(RelayPaths()),
                         [](const ::testing::TestParamInfo<RelayPath>& i) { return i.param.name; });

}  // namespace
}  // namespace e2e
