// Hostile clients in one bounded run: garbage, other protocols, requests cut
// short or reset, odd destinations and user ids, more clients than the
// proxy keeps, and silent ones. Afterwards the proxy must be as it was:
// relaying for curl, with its idle descriptors and about its idle size.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <poll.h>
#include <sys/socket.h>

namespace e2e {
namespace {

constexpr int kMaxClients = 64;  // the most the proxy keeps
constexpr int kWorkers = 16;
// The mix has at most 32 parked clients and one connection per worker open at this end, 32 + 16 =
// 48 of 64, which leaves the proxy room to be late in noticing closed ones.
constexpr size_t kSilentHeld = 32;  // so that the workers stay below the limit

// The order is shared with kNames and with the test's array of counts, both indexed by kind;
// kKinds stays last because it is their size.
enum Kind {
    kGarbage,
    kShortGarbage,
    kSocks5,
    kHttp,
    kOneByte,
    kRequestReset,
    kAnyAddress,
    kBind,
    kRefusedDest,
    kHugeUserId,
    kSilent,
    kKinds
};
const char* const kNames[kKinds] = {"garbage",    "short garbage", "SOCKS5",   "HTTP",         "one byte",   "request+reset",
                                    "0.0.0.0",    "BIND",          "refused",  "1 MiB user id", "silent"};

// Draws a kind; a 1 MiB user id is rare, everything else about as common.
Kind Draw(uint64_t r) {
    if (r % 50 == 0) return kHugeUserId;
    constexpr Kind common[] = {kGarbage, kShortGarbage, kSocks5, kHttp,        kOneByte,
                               kRequestReset, kAnyAddress, kBind, kRefusedDest, kSilent};
    // Dividing by 50 first keeps this choice apart from the test above: r % 10 alone would make
    // index 0 rarer, as multiples of 50 never get here. For r = 123 the remainder is 23, so 123 /
    // 50 = 2 picks kSocks5. Each common kind comes up in 49 of 500 draws.
    return common[(r / 50) % std::size(common)];
}

// High byte first, as SOCKS sends ports: 8080 is 0x1F90 and becomes 1F 90. The braces build the
// string from two chars, so a zero byte is kept.
std::string Uint16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// The proxy answers "ping" through an echo destination.
std::string PingThrough(int fd) {
    // An empty string means success here and in the other helpers, so that Play can return their
    // result as its own.
    if (!SendAll(fd, "ping")) return "send failed";
    std::string back = RecvExactly(fd, 4);
    return back == "ping" ? "" : "echo gave '" + back + "'";
}

// A reset counts as an end too, because a socket closed with input still unread may send one
// instead of an orderly end.
std::string ExpectEndWithoutReply(int fd) { return RecvEnd(fd) ? "" : "a reply or no end"; }

class Hostile : public ::testing::TestWithParam<RelayPath> {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the body can rely on a valid
    // port and a running HTTP server.
    void SetUp() override {
        port_ = proxy_.WaitListening();
        ASSERT_NE(port_, 0);
        body_ = std::make_shared<const std::string>(Stream(7).Take(Scaled(8u << 20)));
        http_ = std::make_unique<Server>(HttpBody(body_));
    }

    std::string Curl() {
        // curl's own limit of 60 s comes before RunTool's 90 s, so a stalled download normally
        // ends with curl's status and message rather than a kill.
        ToolResult r = RunTool({"curl", "-sS", "--max-time", "60", "--socks4", "127.0.0.1:" + std::to_string(port_),
                                "http://127.0.0.1:" + std::to_string(http_->Port()) + "/data", "-o", "-"},
                               "", 90s);
        if (r.status != 0) return "curl status " + std::to_string(r.status) + ": " + r.err;
        if (r.out != *body_) return "curl got " + std::to_string(r.out.size()) + " bytes, not the body";
        return "";
    }

    int Fds() const { return FdCountOf(proxy_.Pid()); }

    // One hostile connection; empty when the proxy behaved.
    std::string Play(Kind k, uint64_t seed) {
        Stream rnd(seed);
        auto pick = [&](uint32_t n) {
            uint64_t v;
            rnd.Fill(reinterpret_cast<uint8_t*>(&v), sizeof v);
            return static_cast<uint32_t>(v % n);
        };
        Fd s = Connect(port_);
        if (!s) return "connect failed";
        switch (k) {
        case kGarbage: {
            // At least a request's length, and never version 4: closed unanswered.
            std::string g = rnd.Take(9 + pick(4000));
            if (g[0] == 4) g[0] = 0x44;
            SendAll(s.Get(), g);  // may fail once the proxy has closed
            return ExpectEndWithoutReply(s.Get());
        }
        case kShortGarbage: {
            SendAll(s.Get(), rnd.Take(1 + pick(8)));
            if (pick(2)) ResetClose(s);
            return "";
        }
        case kSocks5: {
            const std::string greeting("\x05\x01\x00", 3);
            const std::string connect = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + Uint16(echo_.Port());
            SendAll(s.Get(), greeting + connect);
            return ExpectEndWithoutReply(s.Get());
        }
        case kHttp: {
            SendAll(s.Get(), pick(2) ? "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                     : "CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            return ExpectEndWithoutReply(s.Get());
        }
        case kOneByte:
            SendAll(s.Get(), "\x04");
            return "";
        case kRequestReset: {
            if (!SendAll(s.Get(), Request(echo_.Port()))) return "send failed";
            if (pick(2)) {
                // Reset once relaying, with data on its way.
                if (RecvExactly(s.Get(), 8) != std::string(Granted().begin(), Granted().end())) return "no grant";
                SendAll(s.Get(), rnd.Take(64 * 1024));
            }
            ResetClose(s);
            return "";
        }
        case kAnyAddress: {
            const std::string req = std::string("\x04\x01", 2) + Uint16(echo_.Port()) + std::string("\0\0\0\0\0", 5);
            if (!SendAll(s.Get(), req)) return "send failed";
            std::string r = RecvExactly(s.Get(), 8);
            // The address is used as it is; either answer is an answer.
            if (r.size() != 8 || r[0] != 0 || (r[1] != 0x5A && r[1] != 0x5B)) return "reply " + Hex(Reply(r.begin(), r.end()));
            return r[1] == 0x5A ? PingThrough(s.Get()) : ExpectEndWithoutReply(s.Get());
        }
        case kBind: {
            SendAll(s.Get(), std::string("\x04\x02", 2) + Uint16(echo_.Port()) + std::string("\x7f\0\0\x01\0", 5));
            return ExpectEndWithoutReply(s.Get());
        }
        case kRefusedDest: {
            if (!SendAll(s.Get(), Request(ClosedPort()))) return "send failed";
            std::string got = RecvExactly(s.Get(), 8);
            if (Reply(got.begin(), got.end()) != Refused()) return "reply " + Hex(Reply(got.begin(), got.end()));
            return ExpectEndWithoutReply(s.Get());
        }
        case kHugeUserId: {
            std::string req = Request(echo_.Port());
            req.pop_back();
            req += std::string(1u << 20, 'u');
            req.push_back('\0');
            if (!SendAll(s.Get(), req)) return "send failed";
            std::string got = RecvExactly(s.Get(), 8);
            if (Reply(got.begin(), got.end()) != Granted()) return "reply " + Hex(Reply(got.begin(), got.end()));
            // What came after the request was read is data: the echo
            // sends that tail of the user id back before the ping.
            if (!SendAll(s.Get(), "ping")) return "send failed";
            std::string back;
            while (back.size() < 4 || back.compare(back.size() - 4, 4, "ping") != 0) {
                std::string more = RecvExactly(s.Get(), 1);
                if (more.empty()) return "echo ended after " + std::to_string(back.size()) + " bytes";
                back += more;
                if (back.size() > (1u << 20) + 5) return "more came back than was sent";
            }
            back.resize(back.size() - 4);
            if (!back.empty() && back != std::string(back.size() - 1, 'u') + std::string(1, '\0'))
                return "the user id's tail came back changed";
            return "";
        }
        case kSilent: {
            std::lock_guard<std::mutex> lock(mu_);
            if (silent_.size() < kSilentHeld) silent_.push_back(std::move(s));
            return "";
        }
        case kKinds:
            break;
        }
        return "unknown kind";
    }

    void CloseSilent() {
        std::lock_guard<std::mutex> lock(mu_);
        // Odd entries are reset and even ones closed normally by clear(), so the proxy meets both
        // endings on clients that never spoke.
        for (size_t i = 0; i < silent_.size(); ++i)
            if (i % 2) ResetClose(silent_[i]);
        silent_.clear();
    }

    // Members are destroyed in reverse order, so the proxy is ended while its echo destination
    // still runs.
    Server echo_{Echo()};
    Proxy proxy_{SwitchesFor(GetParam())};
    uint16_t port_ = 0;
    std::shared_ptr<const std::string> body_;
    std::unique_ptr<Server> http_;
    std::mutex mu_;
    std::vector<Fd> silent_;
};

TEST_P(Hostile, HundredsOfHostileClientsLeaveTheProxyAsItWas) {
    const uint64_t seed = SeedFromEnv(0x5eed0001);
    const int total = Sanitized() ? 240 : 480;
    std::cout << "[ hostile ] seed " << seed << " (VANTRELO_E2E_SEED repeats a run)\n";

    // Idle: listening, after one download, so that first-use allocations count.
    const int fdsIdle = Fds();
    ASSERT_EQ(Curl(), "");
    ASSERT_TRUE(WaitUntil([&] { return Fds() <= fdsIdle; }, 15s)) << "descriptors after one download: " << Fds();
    const long rssIdle = proxy_.RssKiB();
    RssSampler sampler(proxy_.Pid());
    // Starts at 1 for the download above.
    int tried = 1;

    // Every kind from a pool of workers, bounded in count and in time.
    std::atomic<int> next{0};
    std::array<std::atomic<int>, kKinds> played{};
    std::mutex failMu;
    std::vector<std::string> failures;
    // Looked at only before a new play; one already running finishes first, held by its socket
    // time-outs.
    const auto deadline = Clock::now() + 120s;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            for (int i; (i = next++) < total && Clock::now() < deadline;) {
                // Depends on the index and not on the worker, so a repeated seed gives each index
                // the same kind and bytes, though the interleaving may differ. Overflow merely
                // wraps, being unsigned.
                uint64_t r = seed * 1000003 + static_cast<uint64_t>(i);
                Kind k = Draw(RandomWord(r));
                ++played[k];
                std::string f = Play(k, r);
                if (f.empty()) continue;
                std::lock_guard<std::mutex> lock(failMu);
                failures.push_back(std::string(kNames[k]) + " #" + std::to_string(i) + ": " + f);
            }
        });
    // After the joins nothing else touches failures, so it is read below without the lock.
    for (auto& t : workers) t.join();
    // Each worker leaves by drawing one index too many: with 480 plays and 16 workers the counter
    // ends at 496.
    const int played1 = std::min(next.load(), total);
    tried += played1;
    EXPECT_EQ(played1, total) << "the run hit its time bound";
    for (const auto& f : failures) ADD_FAILURE() << f;
    for (int k = 0; k < kKinds; ++k) std::cout << "[ hostile ] " << kNames[k] << ": " << played[k] << "\n";
    // Must come before the wait, as the parked clients would keep the descriptor count above idle.
    CloseSilent();
    ASSERT_TRUE(WaitUntil([&] { return Fds() <= fdsIdle; }, 30s)) << "descriptors after the mix: " << Fds();

    // The limit: 64 silent clients are kept, the ones after them are closed
    // unanswered, and the 64 are untouched.
    std::vector<Fd> held;
    // A connect can succeed once the kernel has queued it, before the proxy accepts; hence the
    // wait for descriptors before any client over the limit comes.
    for (int i = 0; i < kMaxClients; ++i) {
        held.push_back(Connect(port_));
        ASSERT_TRUE(held.back()) << "client " << i;
    }
    tried += kMaxClients;
    // Silent clients change no status line: their descriptors tell.
    ASSERT_TRUE(WaitUntil([&] { return Fds() >= fdsIdle + kMaxClients; }, 10s)) << "descriptors " << Fds();
    for (int i = 0; i < 16; ++i, ++tried) {
        Fd extra = Connect(port_);
        ASSERT_TRUE(extra);
        // A valid request, which would be granted below the limit, so an end without a reply
        // points to the limit and not to the input.
        SendAll(extra.Get(), Request(echo_.Port()));
        EXPECT_TRUE(RecvEnd(extra.Get())) << "client " << kMaxClients + 1 + i << " was answered";
    }
    for (int i = 0; i < kMaxClients; ++i) {
        // With no wait, poll gives 0 only if nothing has happened: data, an end of stream or an
        // error would each make it 1.
        pollfd p{held[i].Get(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "kept client " << i << " was disturbed";
    }
    // A client kept silent until now must still be served while the other 63 hold their places.
    ASSERT_TRUE(SendAll(held[0].Get(), Request(echo_.Port())));
    std::string got = RecvExactly(held[0].Get(), 8);
    EXPECT_EQ(Hex(Reply(got.begin(), got.end())), Hex(Granted()));
    EXPECT_EQ(PingThrough(held[0].Get()), "");
    for (int i = 0; i < kMaxClients; ++i)
        if (i % 2) ResetClose(held[i]);
    held.clear();

    // As it was: relaying byte for byte, idle descriptors, about idle size.
    ASSERT_TRUE(WaitUntil([&] { return Fds() <= fdsIdle; }, 30s)) << "descriptors after the limit: " << Fds();
    EXPECT_EQ(Curl(), "");
    ++tried;
    EXPECT_TRUE(WaitUntil(
        [&] {
            auto out = proxy_.Out();
            return !out.empty() && out.back() == "0 Client(s) connected";
        },
        10s));
    // The results are kept and checked after the summary, so the figures are printed even when a
    // check fails.
    const bool fdsBack = WaitUntil([&] { return Fds() <= fdsIdle; }, 30s);
    const int fdsAfter = Fds();
    // Allows 16 MiB over idle, or 256 MiB under the sanitizers, whose runtimes need memory of
    // their own.
    const long rssBound = rssIdle + (Sanitized() ? 256 : 16) * 1024;
    const bool rssBack = WaitUntil([&] { return proxy_.RssKiB() <= rssBound; }, 10s);
    const long rssAfter = proxy_.RssKiB();
    const long rssPeak = sampler.PeakKiB();
    std::cout << "[ hostile ] connections tried " << tried << "; descriptors idle " << fdsIdle << ", after " << fdsAfter
              << "; VmRSS idle " << rssIdle << " KiB, peak " << rssPeak << " KiB, after " << rssAfter << " KiB\n";
    EXPECT_TRUE(fdsBack) << "descriptors idle " << fdsIdle << ", after " << fdsAfter;
    EXPECT_TRUE(rssBack) << "VmRSS idle " << rssIdle << " KiB, after " << rssAfter << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Paths, Hostile, ::testing::ValuesIn(RelayPaths()),
                         [](const ::testing::TestParamInfo<RelayPath>& i) { return i.param.name; });

}  // namespace
}  // namespace e2e
