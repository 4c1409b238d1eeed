// Quotas through the real program: a pair ends where its quota is spent,
// and the next request of that client is refused.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace e2e {
namespace {

namespace fs = std::filesystem;

class Folder {
public:
    Folder() {
        char tmpl[] = "/tmp/vantrelo-quota-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Write(const std::string& name, const std::string& text) const {
        std::ofstream(Path(name)) << text;
        return Path(name);
    }

private:
    std::string dir_;
};

constexpr uint64_t kMiB = 1024 * 1024;
// What one read of the relay may add past the quota.
constexpr uint64_t kOneRead = 64 * 1024;

class Quotas : public ::testing::TestWithParam<RelayPath> {
protected:
    Folder dir_;
};

// The destination sends far more than the quota; the client reads to the
// end. Both ways count: a few bytes up are part of the same quota.
TEST_P(Quotas, APairEndsAtItsQuotaAndTheNextRequestIsRefused) {
    Server dest([](int fd) { SendStream(fd, 7, 8 * kMiB); });
    const std::string rules = dir_.Write("rules", "quota client 127.0.0.1/32 1M/total\nroute any direct\n");
    const std::string log = dir_.Path("relay.log");
    Proxy proxy(SwitchesFor(GetParam(), {"-RULES" + rules, "-LOG" + log}));
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    {
        Reply reply;
        Fd s = SocksConnect(port, dest.Port(), &reply);
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        ASSERT_TRUE(SendAll(s.Get(), "up"));
        const Transfer in = RecvStream(s.Get(), 7, 0);
        EXPECT_GE(in.bytes + 2, kMiB);
        EXPECT_LE(in.bytes, kMiB + kOneRead);
    }
    Reply reply;
    Fd s = SocksConnect(port, dest.Port(), &reply);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[1], 0x5B);  // rejected, as a blocked destination is
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(log).find("**Over quota** (quota client 127.0.0.1/32 1048576/total, line 1)") != std::string::npos; }, 10s));
    const auto out = proxy.Out();
    EXPECT_NE(std::find(out.begin(), out.end(), "quota client 127.0.0.1/32 1048576/total"), out.end());
}

// Another client's quota leaves this one's pairs alone.
TEST_P(Quotas, AQuotaOfAnotherClientCountsNothingHere) {
    Server dest([](int fd) { SendStream(fd, 9, 2 * kMiB); });
    const std::string rules = dir_.Write("rules", "quota client 127.0.0.2/32 1K/day\nroute any direct\n");
    Proxy proxy(SwitchesFor(GetParam(), {"-RULES" + rules}));
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    for (int i = 0; i < 2; ++i) {
        Reply reply;
        Fd s = SocksConnect(port, dest.Port(), &reply);
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        const Transfer in = RecvStream(s.Get(), 9, 2 * kMiB);
        EXPECT_TRUE(in.ok);
    }
}

// Two pairs at once for the client: the third is refused, and once one of
// the two ends, its slot takes a new pair.
TEST_P(Quotas, SessionsRefuseThePairOverTheCapAndGiveTheSlotBack) {
    Server dest(Echo());
    const std::string rules = dir_.Write("rules", "sessions client 127.0.0.1/32 2\nroute any direct\n");
    const std::string log = dir_.Path("relay.log");
    Proxy proxy(SwitchesFor(GetParam(), {"-RULES" + rules, "-LOG" + log}));
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    auto echoes = [](Fd& s) { return SendAll(s.Get(), "ping") && RecvExactly(s.Get(), 4) == "ping"; };
    std::vector<Fd> held;
    for (int i = 0; i < 2; ++i) {
        Reply reply;
        held.push_back(SocksConnect(port, dest.Port(), &reply));
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        ASSERT_TRUE(echoes(held.back()));
    }
    {
        Reply reply;
        Fd over = SocksConnect(port, dest.Port(), &reply);
        ASSERT_EQ(reply.size(), 8u);
        EXPECT_EQ(reply[1], 0x5B);
    }
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(log).find("**Too many sessions** (sessions client 127.0.0.1/32 2, line 1)") != std::string::npos; }, 10s));
    // A reset end, then an orderly one: each gives its slot back.
    ResetClose(held[0]);
    Fd next;
    EXPECT_TRUE(WaitUntil([&] {
        Reply reply;
        next = SocksConnect(port, dest.Port(), &reply);
        return Hex(reply) == Hex(Granted());
    }, 10s));
    EXPECT_TRUE(echoes(next));
    held[1] = Fd();
    Fd last;
    EXPECT_TRUE(WaitUntil([&] {
        Reply reply;
        last = SocksConnect(port, dest.Port(), &reply);
        return Hex(reply) == Hex(Granted());
    }, 10s));
    EXPECT_TRUE(echoes(last));
}

INSTANTIATE_TEST_SUITE_P(Loops, Quotas, ::testing::ValuesIn(LoopModes()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
