// Integrity under pressure: large streams both ways at once, readers that
// hold back, a destination that ends while much is still on its way, and
// the most pairs the proxy admits, each checked byte for byte. The proxy's
// resident size is sampled and printed meanwhile.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <iostream>
#include <sys/socket.h>

namespace e2e {
namespace {

// Generous: a sanity bound, not a measurement (bench/ measures).
long RssBoundKiB() { return Sanitized() ? 1024 * 1024 : 200 * 1024; }

class Pressure : public ::testing::TestWithParam<RelayPath> {
protected:
    void SetUp() override {
        port_ = proxy_.WaitListening();
        ASSERT_NE(port_, 0);
        sampler_ = std::make_unique<RssSampler>(proxy_.Pid());
    }
    void TearDown() override {
        long peak = sampler_->PeakKiB();
        std::cout << "[ proxy   ] peak VmRSS " << peak << " KiB\n";
        RecordProperty("proxy_peak_rss_kib", std::to_string(peak));
        EXPECT_LT(peak, RssBoundKiB());
        sampler_.reset();
    }

    Proxy proxy_{SwitchesFor(GetParam())};
    uint16_t port_ = 0;
    std::unique_ptr<RssSampler> sampler_;
};

// The destination reads one stream and writes another at the same time, and
// closes once both are done.
struct SourceSinkResult {
    Transfer in, out;
};

TEST_P(Pressure, LargeStreamsBothWaysWithReadersThatHoldBack) {
    const uint64_t n = Scaled(256u << 20);
    const SlowReading slow{n / 64, 16, 50ms};  // pauses in the first quarter
    std::promise<SourceSinkResult> destDone;
    Server dest([&](int fd) {
        SourceSinkResult r;
        std::thread writer([&] { r.out = SendStream(fd, 2, n); });
        r.in = RecvStream(fd, 1, n, slow);
        writer.join();
        destDone.set_value(r);
    });

    Reply reply;
    Fd s = SocksConnect(port_, dest.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    Transfer sent;
    std::thread writer([&] { sent = SendStream(s.Get(), 1, n); });
    // Everything, then the end of stream that follows the destination's close.
    Transfer back = RecvStream(s.Get(), 2, 0, slow);
    writer.join();

    auto f = destDone.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    SourceSinkResult d = f.get();
    EXPECT_TRUE(sent.ok) << "client sent " << sent.bytes << " of " << n;
    EXPECT_TRUE(d.in.ok) << "destination got " << d.in.bytes << " of " << n << ", first wrong byte "
                         << d.in.firstBad.value_or(0);
    EXPECT_TRUE(d.out.ok) << "destination sent " << d.out.bytes << " of " << n;
    EXPECT_TRUE(back.ok) << "client got " << back.bytes << " of " << n << ", first wrong byte "
                         << back.firstBad.value_or(0);
    EXPECT_EQ(back.bytes, n);
}

TEST_P(Pressure, DestinationThatSendsAndClosesAtOnceReachesASlowReaderInFull) {
    const uint64_t n = Scaled(20u << 20);
    struct Case {
        const char* name;
        bool clientSends;  // the client is still sending when the destination ends
    };
    for (const Case c : {Case{"silent client", false}, Case{"client still sending", true}}) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> closed{false};
        Transfer sent;
        Server dest([&](int fd) {
            // Whatever the client sends is taken, so that the end is a FIN.
            std::thread sink([fd] {
                char b[65536];
                while (::recv(fd, b, sizeof b, 0) > 0) {
                }
            });
            sent = SendStream(fd, 3, n);
            ::shutdown(fd, SHUT_WR);
            closed = true;
            sink.join();
        });

        Reply reply;
        Fd s = SocksConnect(port_, dest.Port(), &reply);
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        int small = 32 * 1024;  // so that much waits inside the proxy and before it
        setsockopt(s.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            if (!c.clientSends) return;
            Stream out(4);
            std::vector<uint8_t> chunk(16 * 1024);
            for (uint64_t total = 0; !stop.load() && total < (1ull << 30); total += chunk.size()) {
                out.Fill(chunk.data(), chunk.size());
                if (!SendAll(s.Get(), chunk.data(), chunk.size())) break;
            }
        });

        Verifier v(3);
        std::vector<uint8_t> buf(16 * 1024);
        bool ended = false;
        std::optional<uint64_t> atClose;  // what the client had when the destination was gone
        std::string failure;
        for (int slowReads = 0;; ++slowReads) {
            ssize_t r = ::recv(s.Get(), buf.data(), buf.size(), 0);
            if (r <= 0) {
                ended = r == 0;
                if (r < 0) failure = std::strerror(errno);
                break;
            }
            v.Feed(buf.data(), static_cast<size_t>(r));
            if (closed.load() && !atClose) atClose = v.Count();
            // Slow until the destination is gone; bounded by the stream's size.
            if (!closed.load() && slowReads < 4000) std::this_thread::sleep_for(2ms);
        }
        stop = true;
        ::shutdown(s.Get(), SHUT_RDWR);  // ends a send that blocks
        writer.join();
        std::cout << "[ client  ] " << c.name << ": had " << atClose.value_or(0) << " of " << n
                  << " bytes when the destination closed\n";
        EXPECT_TRUE(closed.load());
        EXPECT_TRUE(sent.ok);
        EXPECT_TRUE(ended) << "the stream did not end with an orderly close: " << failure;
        EXPECT_EQ(v.Count(), n);
        EXPECT_FALSE(v.FirstBad()) << "first wrong byte " << v.FirstBad().value_or(0);
    }
}

TEST_P(Pressure, SixtyFourPairsAtOnceEachChecked) {
    constexpr int kPairs = 64;  // the most the proxy keeps
    const uint64_t n = Scaled(4u << 20);
    Server echo(Echo());
    std::vector<Fd> socks(kPairs);
    for (int i = 0; i < kPairs; ++i) {
        Reply reply;
        socks[i] = SocksConnect(port_, echo.Port(), &reply);
        ASSERT_EQ(Hex(reply), Hex(Granted())) << "pair " << i;
    }
    std::vector<Transfer> sent(kPairs), back(kPairs);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPairs; ++i) {
        int fd = socks[i].Get();
        uint64_t seed = 100 + static_cast<uint64_t>(i);
        threads.emplace_back([&, fd, seed, i] { sent[i] = SendStream(fd, seed, n); });
        threads.emplace_back([&, fd, seed, i] { back[i] = RecvStream(fd, seed, n); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kPairs; ++i) {
        EXPECT_TRUE(sent[i].ok) << "pair " << i << " sent " << sent[i].bytes;
        EXPECT_TRUE(back[i].ok) << "pair " << i << " got back " << back[i].bytes << " of " << n
                                << ", first wrong byte " << back[i].firstBad.value_or(0);
    }
    EXPECT_TRUE(proxy_.WaitOut([](const std::string& l) { return l == "64 Client(s) connected"; }, 1s));
}

INSTANTIATE_TEST_SUITE_P(Paths, Pressure, ::testing::ValuesIn(RelayPaths()),
                         [](const ::testing::TestParamInfo<RelayPath>& i) { return i.param.name; });

}  // namespace
}  // namespace e2e
