// The bandwidth limits of the real program, set from the command line: a
// saturated direction stops after about one budget and goes on after the
// next tick of the 30-second timer. Amounts are checked, never speeds.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <unistd.h>
#include <sys/socket.h>
#include <thread>

namespace e2e {
namespace {

constexpr uint64_t kBudget = 60 * 512;  // -LIM...60: bytes per tick
// One budget, one read notification (at most 32 KiB) beyond it, and the
// two 2048-byte buffers of the pair; a second notification for slack.
constexpr uint64_t kMostPerTick = kBudget + 2 * 32768 + 2 * 2048;
constexpr uint64_t kOffered = 8u << 20;  // far more than gets through

// Waits until count() has not grown for `quiet`, it passes `cap` or the
// deadline comes; returns the last value.
uint64_t WaitStill(const std::atomic<uint64_t>& count, std::chrono::milliseconds quiet, uint64_t cap,
                   Clock::time_point deadline) {
    uint64_t last = count.load();
    auto since = Clock::now();
    while (Clock::now() < deadline && last <= cap) {
        std::this_thread::sleep_for(20ms);
        uint64_t now = count.load();
        if (now != last) {
            last = now;
            since = Clock::now();
        } else if (Clock::now() - since >= quiet) {
            break;
        }
    }
    return last;
}

bool WaitAbove(const std::atomic<uint64_t>& count, uint64_t floor, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        if (count.load() > floor) return true;
        std::this_thread::sleep_for(20ms);
    }
    return count.load() > floor;
}

// Reads fd to its end, counting and checking the bytes as they come.
// intact: 0 while reading, then 1 when every byte was right, 2 if not.
void Drain(int fd, uint64_t seed, std::atomic<uint64_t>& count, std::atomic<int>& intact) {
    Verifier v(seed);
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        v.Feed(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
        count = v.Count();
    }
    intact = v.FirstBad() ? 2 : 1;
}

class Limits : public ::testing::TestWithParam<RelayPath> {};

TEST_P(Limits, BothDirectionsStopAfterABudgetAndGoOnAfterTheTick) {
    std::atomic<uint64_t> up{0}, down{0};
    std::atomic<int> upIntact{0}, downIntact{0};
    // The destinations: one takes an upload, one offers a download. Their
    // waits outlast a paused tick.
    Server sink([&](int fd) {
        SetIoTimeout(fd, 90s);
        Drain(fd, 1, up, upIntact);
    });
    Server source([&](int fd) {
        SetIoTimeout(fd, 90s);
        SendStream(fd, 2, kOffered);
    });
    Proxy proxy(SwitchesFor(GetParam(), {"-LIMSEND60", "-LIMRECV60"}));
    auto listening = Clock::now();
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);

    Reply reply;
    Fd upload = SocksConnect(port, sink.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    Fd download = SocksConnect(port, source.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    SetIoTimeout(upload.Get(), 90s);
    SetIoTimeout(download.Get(), 90s);
    std::thread writer([&] { SendStream(upload.Get(), 1, kOffered); });
    std::thread reader([&] { Drain(download.Get(), 2, down, downIntact); });

    // The first tick comes 30 s after listening began; all of this is
    // well before it.
    auto early = listening + 20s;
    uint64_t upStop = WaitStill(up, 2s, kMostPerTick, early);
    uint64_t downStop = WaitStill(down, 2s, kMostPerTick, early);
    EXPECT_GT(upStop, kBudget);
    EXPECT_LE(upStop, kMostPerTick);
    EXPECT_GT(downStop, kBudget);
    EXPECT_LE(downStop, kMostPerTick);

    // The tick resets the counts and resumes both.
    auto afterTick = listening + 45s;
    EXPECT_TRUE(WaitAbove(up, upStop, afterTick)) << "sending did not go on after the tick";
    EXPECT_TRUE(WaitAbove(down, downStop, afterTick)) << "receiving did not go on after the tick";
    EXPECT_LE(WaitStill(up, 2s, 2 * kMostPerTick, afterTick + 5s), 2 * kMostPerTick);

    EXPECT_EQ(proxy.Terminate(), 0);
    writer.join();
    reader.join();
    // The upload's destination sees its end once the proxy has gone.
    auto end = Clock::now() + 10s;
    while (upIntact.load() == 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(upIntact.load(), 1);
    EXPECT_EQ(downIntact.load(), 1);
}

// SIGTERM with a client whose request waits behind a spent budget, and
// more queued behind the request than a read buffer holds: the program
// stops at the first signal, the log gets its close line, no error shows.
// The order the test relies on (the destination's answer comes after the
// late client was seen) holds on one loop, so with workers there is one.
class HeldRequest : public ::testing::TestWithParam<RelayPath> {};

TEST_P(HeldRequest, SigtermStopsWithARequestHeldBehindASpentBudget) {
    std::atomic<bool> go{false};
    Server dest([&](int fd) {
        SetIoTimeout(fd, 20s);
        if (RecvExactly(fd, 600).size() != 600) return;
        // Answers only once the late client has sent: its answer arrives
        // behind that client's data, so the proxy has seen both.
        WaitUntil([&] { return go.load(); }, 20s);
        SendAll(fd, "go");
        RecvEnd(fd);
    });
    const std::string log = ::testing::TempDir() + "vantrelo-held-" + std::to_string(::getpid()) + ".log";
    std::remove(log.c_str());
    Proxy proxy(SwitchesFor(GetParam(), {"-LIMSEND1", "-LOG" + log}));
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Reply reply;
    Fd spender = SocksConnect(port, dest.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    ASSERT_TRUE(SendAll(spender.Get(), std::string(600, 's')));  // beyond 512 bytes
    Fd late = Connect(port);
    ASSERT_TRUE(late);
    ASSERT_TRUE(SendAll(late.Get(), Request(dest.Port()) + std::string(10000, 'x')));
    go = true;
    EXPECT_EQ(RecvExactly(spender.Get(), 2), "go");

    EXPECT_EQ(proxy.Terminate(), 0);
    EXPECT_EQ(proxy.Err(), std::vector<std::string>{});
    auto out = proxy.Out();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "Stopped.");
    EXPECT_TRUE(RecvEnd(late.Get()));
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    EXPECT_EQ(last.rfind("Close Logfile: ", 0), 0u) << last;
    std::remove(log.c_str());
}

// The request time-out counts only the client's own time: a request that
// waits unread behind a spent budget waits for the tick, while a client
// that sends nothing is closed at its time.
TEST_P(Limits, ARequestHeldBehindASpentBudgetWaitsForTheTick) {
    std::atomic<bool> spent{false};
    Server dest([&](int fd) {
        SetIoTimeout(fd, 60s);
        if (RecvExactly(fd, 600).size() == 600) spent = true;
        RecvEnd(fd);
    });
    Server echo(Echo());
    Proxy proxy(SwitchesFor(GetParam(), {"-LIMSEND1", "-REQTIMEOUT1"}));
    const auto listening = Clock::now();
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Reply reply;
    Fd spender = SocksConnect(port, dest.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    ASSERT_TRUE(SendAll(spender.Get(), std::string(600, 's')));  // beyond 512 bytes
    ASSERT_TRUE(WaitUntil([&] { return spent.load(); }, 10s));

    Fd held = Connect(port);
    Fd idle = Connect(port);
    ASSERT_TRUE(held && idle);
    ASSERT_TRUE(SendAll(held.Get(), Request(echo.Port())));
    SetIoTimeout(idle.Get(), 10s);
    EXPECT_TRUE(RecvEnd(idle.Get())) << "a client that sent nothing was not timed out";
    EXPECT_LT(Clock::now(), listening + 20s) << "timed out only at the tick";
    // The first tick comes 30 s after listening began.
    SetIoTimeout(held.Get(), 60s);
    std::string got = RecvExactly(held.Get(), 8);
    EXPECT_EQ(Hex(Reply(got.begin(), got.end())), Hex(Granted())) << "the held request was timed out";
    EXPECT_GT(Clock::now(), listening + 25s);
    EXPECT_EQ(proxy.Terminate(), 0);
    EXPECT_EQ(proxy.Err(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Loops, Limits, ::testing::ValuesIn(LoopModes()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Loops, HeldRequest,
                         ::testing::Values(RelayPath{"OneLoop", {}}, RelayPath{"Threads1", {"-THREADS1"}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
