// A soak run: 64 pairs at once for a bounded time, with random sizes,
// half-closes from either side and resets; every completed transfer is
// checked byte for byte against its seeded stream, both ways.
//
// VANTRELO_SOAK_SECONDS sets the run's length (60 s by default);
// VANTRELO_E2E_SEED repeats a run.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <poll.h>
#include <sys/socket.h>

namespace e2e {
namespace {

constexpr int kPairs = 64;  // the most the proxy keeps

// kModes is the number of modes and sizes the tables. The 64-bit base type lets a mode go into
// Header's mode field unchanged.
enum Mode : uint64_t {
    kBoth,             // both ways at once, then the destination closes
    kClientHalfClose,  // the client ends its sending, then gets the answer
    kDestHalfClose,    // the destination answers and ends first, then gets the request
    kClientReset,      // the client resets halfway
    kDestReset,        // the destination resets halfway
    kModes
};
const char* const kModeNames[kModes] = {"both ways", "client half-close", "destination half-close", "client reset",
                                        "destination reset"};

// Of 40 equally weighted remainders, 16 give kBoth, 8 kClientHalfClose, 6 kDestHalfClose and 5
// each of the resets. For example, 65 leaves 25, which is kDestHalfClose.
Mode DrawMode(uint64_t r) {
    r %= 40;
    if (r < 16) return kBoth;
    if (r < 24) return kClientHalfClose;
    if (r < 30) return kDestHalfClose;
    return r < 35 ? kClientReset : kDestReset;
}

// The worker sends this struct as raw memory before the stream. Both ends run in this test
// process, so layout and byte order agree; four 64-bit fields make 32 bytes without padding.
struct Header {
    uint64_t seed, up, down, mode;
};

// How the destination found the bytes sent to it.
struct Verdict {
    bool ok = false;
    uint64_t bytes = 0;
    std::string why;
};

// Passes results from the destination's handlers to the workers, keyed by the pair's seed. Either
// side may come first: a verdict waits in the map, and a worker waits on the condition.
class Verdicts {
public:
    void Put(uint64_t seed, Verdict v) {
        std::lock_guard<std::mutex> lock(mu_);
        map_[seed] = std::move(v);
        // The workers share one condition but wait for different seeds, so waking just one could
        // wake the wrong one.
        cv_.notify_all();
    }
    std::optional<Verdict> Take(uint64_t seed, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate is tested before the first wait, so a verdict that is already there is
        // taken at once. A timeout gives nullopt.
        if (!cv_.wait_for(lock, timeout, [&] { return map_.count(seed) > 0; })) return std::nullopt;
        Verdict v = std::move(map_[seed]);
        map_.erase(seed);
        return v;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint64_t, Verdict> map_;
};

// Both the content and the count must match: 90 correct bytes of 100 still fail. t.ok is not
// looked at here; the callers that read up to the end of stream add it themselves.
Verdict Judge(const Transfer& t, uint64_t expected) {
    Verdict v;
    v.bytes = t.bytes;
    v.ok = !t.firstBad && t.bytes == expected;
    if (!v.ok)
        v.why = "got " + std::to_string(t.bytes) + " of " + std::to_string(expected) +
                (t.firstBad ? ", first wrong byte " + std::to_string(*t.firstBad) : "");
    return v;
}

void Destination(int fd, Verdicts& verdicts) {
    Header h{};
    std::string raw = RecvExactly(fd, sizeof h);
    // A connection that ends within the header gets no verdict, since its seed is not known.
    if (raw.size() != sizeof h) return;
    std::memcpy(&h, raw.data(), sizeof h);
    // Doubling gives each direction its own stream: seed 7 uses 14 upwards and 15 downwards. Bytes
    // sent back the wrong way would therefore not verify. The worker derives the same two numbers.
    const uint64_t upSeed = h.seed * 2, downSeed = h.seed * 2 + 1;
    switch (h.mode) {
    case kBoth: {
        Transfer sent;
        // The answer is written on a second thread because the client sends at the same time. If
        // both ends only wrote, full buffers could block them both.
        std::thread writer([&] { sent = SendStream(fd, downSeed, h.down); });
        Transfer got = RecvStream(fd, upSeed, h.up);
        writer.join();
        Verdict v = Judge(got, h.up);
        if (!sent.ok) v = {false, got.bytes, "could not send the answer"};
        verdicts.Put(h.seed, v);
        return;  // closes in order: everything was read
    }
    case kClientHalfClose: {
        Transfer got = RecvStream(fd, upSeed, 0);  // up to the client's end
        Verdict v = Judge(got, h.up);
        if (!got.ok) v.ok = false;
        if (!SendStream(fd, downSeed, h.down).ok) v = {false, got.bytes, "could not send the answer"};
        verdicts.Put(h.seed, v);
        return;
    }
    case kDestHalfClose: {
        // Sending before reading cannot lock up here: in this mode the client sends nothing after
        // the header until it has seen the end of this stream.
        Transfer sent = SendStream(fd, downSeed, h.down);
        ::shutdown(fd, SHUT_WR);
        Transfer got = RecvStream(fd, upSeed, 0);
        Verdict v = Judge(got, h.up);
        if (!got.ok) v.ok = false;
        if (!sent.ok) v = {false, got.bytes, "could not send the answer"};
        verdicts.Put(h.seed, v);
        return;
    }
    case kClientReset:
        // Reading on keeps the connection open until the client's reset arrives. No verdict is
        // given, as a reset may discard bytes on their way.
        RecvStream(fd, upSeed, 0);
        return;
    case kDestReset: {
        RecvStream(fd, upSeed, h.up / 2);
        // Lingering switched on with zero seconds makes close drop unsent data and send a reset
        // instead of an orderly end.
        linger l{1, 0};  // the server's close of fd then resets
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
    }
    default:
        return;
    }
}

// Sends `up` bytes and receives until the end of stream at the same time,
// on a non-blocking socket, within the deadline.
struct Exchanged {
    // sent counts bytes the local kernel accepted, which does not mean they arrived; the
    // destination's verdict tells that.
    uint64_t sent = 0;
    Transfer got;
    bool eof = false;
    std::string error;
};
// One thread serves both directions through poll, so neither waits for the other. The loop ends at
// the peer's end of stream, at the deadline or on an error. An end that comes before everything is
// sent is no error here; the destination's count shows it.
Exchanged Exchange(int fd, uint64_t upSeed, uint64_t up, uint64_t downSeed, bool shutAfterSending,
                   Clock::time_point deadline) {
    Exchanged x;
    Stream out(upSeed);
    Verifier in(downSeed);
    std::vector<uint8_t> sendBuf(64 * 1024), recvBuf(64 * 1024);
    size_t pendingOff = 0, pendingLen = 0;
    bool shut = false;
    // The old flags are put back at the end because the kDestHalfClose worker goes on using the
    // same socket with SendStream.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    while (!x.eof) {
        // The half-close waits until the kernel has taken the last byte, and shut makes it happen
        // once. With up at 0 it comes in the first round.
        if (x.sent == up && pendingLen == 0 && shutAfterSending && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        // The time left is worked out anew each round, so a peer that trickles bytes cannot
        // stretch the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            x.error = "deadline";
            break;
        }
        const bool sending = x.sent < up || pendingLen > 0;
        // POLLOUT is asked for only while there is something to send. An idle socket is nearly
        // always writable, and poll would return at once in a busy loop.
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        // After EINTR revents is still 0, so both branches below are skipped and the loop polls
        // again.
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            x.error = std::strerror(errno);
            break;
        }
        // Errors and hang-ups also go to recv, which returns any remaining data, the end of stream
        // or the pending error.
        if (p.revents & POLLIN || p.revents & (POLLERR | POLLHUP)) {
            ssize_t r = ::recv(fd, recvBuf.data(), recvBuf.size(), 0);
            if (r > 0) {
                in.Feed(recvBuf.data(), static_cast<size_t>(r));
            } else if (r == 0) {
                x.eof = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                x.error = std::strerror(errno);
                break;
            }
        }
        if (sending && (p.revents & POLLOUT)) {
            // The buffer is refilled only when it is empty, because Fill moves the stream on and
            // unsent bytes could not be made again. If send takes 10000 of 65536 bytes, the next
            // one starts at offset 10000 with 55536 left.
            if (pendingLen == 0) {
                pendingLen = static_cast<size_t>(std::min<uint64_t>(sendBuf.size(), up - x.sent));
                out.Fill(sendBuf.data(), pendingLen);
                pendingOff = 0;
            }
            // MSG_NOSIGNAL turns writing to a closed connection into an EPIPE error; SIGPIPE would
            // end the whole test program.
            ssize_t w = ::send(fd, sendBuf.data() + pendingOff, pendingLen, MSG_NOSIGNAL);
            if (w > 0) {
                pendingOff += static_cast<size_t>(w);
                pendingLen -= static_cast<size_t>(w);
                x.sent += static_cast<uint64_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                x.error = std::string("send: ") + std::strerror(errno);
                break;
            }
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    x.got.bytes = in.Count();
    x.got.firstBad = in.FirstBad();
    return x;
}

// The workers share these counters under mu. After they are joined, the test reads them without
// the lock.
struct Figures {
    std::mutex mu;
    uint64_t pairs = 0, bytes = 0, turnedAway = 0;
    uint64_t byMode[kModes] = {};
    std::vector<std::string> errors;
    // Takes mu itself, and the mutex is not recursive, so a caller must not be holding it.
    void Error(std::string e) {
        std::lock_guard<std::mutex> lock(mu);
        errors.push_back(std::move(e));
    }
};

class Soak : public ::testing::TestWithParam<RelayPath> {};

TEST_P(Soak, SixtyFourPairsWithHalfClosesAndResetsStayCorrect) {
    const uint64_t base = SeedFromEnv(0x50a4);
    long seconds = 60;
    // Text that is not a number reads as 0 and is raised to 1 second.
    if (const char* e = std::getenv("VANTRELO_SOAK_SECONDS")) seconds = std::max(1L, std::strtol(e, nullptr, 10));
    // The default path has the whole soak; the 2 KiB one, long proven, a
    // quarter of it, so the suite stays short.
    if (!GetParam().switches.empty()) seconds = std::max(1L, seconds / 4);
    const uint64_t maxSize = Scaled(4u << 20);
    std::cout << "[ soak    ] seed " << base << ", " << seconds << " s, sizes up to " << maxSize << " bytes\n";

    // Declared before the server, so it is destroyed after the server whose handlers use it.
    Verdicts verdicts;
    Server dest([&](int fd) { Destination(fd, verdicts); });
    Proxy proxy(SwitchesFor(GetParam()));
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    // The idle figures are taken before the first client connects; the checks at the end compare
    // against them.
    const int fdsIdle = FdCountOf(proxy.Pid());
    const long rssIdle = proxy.RssKiB();
    RssSampler sampler(proxy.Pid());

    Figures fig;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto worker = [&](int w) {
        // The time is checked between pairs only, so a pair that has begun is finished even after
        // the end.
        for (uint64_t i = 0; Clock::now() < end; ++i) {
            // The worker's number sits 32 bits up, so workers' seeds stay apart while their
            // counters stay below 2^32. With base 1, worker 2 and i 3 the seed is 1000003 +
            // 8589934592 + 3 = 8590934598.
            const uint64_t seed = base * 1000003 + (static_cast<uint64_t>(w) << 32) + i;
            const uint64_t r = RandomWord(seed);
            const Mode mode = DrawMode(r);
            // The shift is 0 to 11, so a maxSize of 4 MiB gives limits from 4 MiB down to 2 KiB.
            // The +1 below includes the limit itself and avoids a division by zero if the shift
            // leaves 0.
            const uint64_t cut = maxSize >> ((r >> 8) % 12);  // many small, some large
            const Header h{seed, RandomWord(seed + 1) % (cut + 1), RandomWord(seed + 2) % (cut + 1), mode};
            const std::string where = std::string(kModeNames[mode]) + " seed " + std::to_string(seed);
            const auto deadline = Clock::now() + 60s;

            Reply reply;
            Fd s = SocksConnect(port, dest.Port(), &reply);
            if (reply.empty() && s) {
                // The previous pair of some worker is still being taken down:
                // this one came as the 65th.
                std::lock_guard<std::mutex> lock(fig.mu);
                // The cap counts the turns of all workers together. Beyond it a worker stops, so a
                // proxy that admits nobody does not keep them retrying until the end.
                if (++fig.turnedAway > 10000) return;
                continue;
            }
            if (reply != Granted()) {
                fig.Error(where + ": reply " + Hex(reply));
                continue;
            }
            if (!SendAll(s.Get(), &h, sizeof h)) {
                fig.Error(where + ": header not sent");
                continue;
            }
            const uint64_t upSeed = seed * 2, downSeed = seed * 2 + 1;
            bool checked = true;
            Exchanged x;
            switch (mode) {
            case kBoth:
                x = Exchange(s.Get(), upSeed, h.up, downSeed, false, deadline);
                break;
            case kClientHalfClose:
                x = Exchange(s.Get(), upSeed, h.up, downSeed, true, deadline);
                break;
            case kDestHalfClose: {
                // With up at 0 this only receives. The request follows once the destination's end
                // is seen, which tests that the other direction still works after it.
                x = Exchange(s.Get(), upSeed, 0, downSeed, false, deadline);
                if (x.eof && x.error.empty()) {
                    Transfer t = SendStream(s.Get(), upSeed, h.up);
                    x.sent = t.bytes;
                    if (!t.ok) x.error = "request not sent after the destination's end";
                }
                break;
            }
            case kClientReset: {
                Stream out(upSeed);
                SendAll(s.Get(), out.Take(static_cast<size_t>(h.up / 2)));
                ResetClose(s);
                checked = false;
                break;
            }
            case kDestReset:
                // Whatever happens, the pair must end before the deadline.
                x = Exchange(s.Get(), upSeed, h.up, downSeed, false, deadline);
                // Only running into the deadline counts as a failure in this mode. A reset or a
                // short stream is what the destination's close is expected to cause.
                if (x.error.rfind("deadline", 0) == 0) fig.Error(where + ": no end after the destination's reset");
                checked = false;
                break;
            default:
                break;
            }
            // The socket must be closed before the wait for a verdict: in kDestHalfClose the
            // destination reads until the client's end, and would otherwise still be reading.
            s.Reset();
            {
                std::lock_guard<std::mutex> lock(fig.mu);
                ++fig.pairs;
                ++fig.byMode[mode];
            }
            if (!checked) continue;
            std::string bad;
            if (!x.error.empty()) bad = x.error;
            else if (!x.eof) bad = "no end of stream";
            else if (x.got.firstBad) bad = "first wrong byte back " + std::to_string(*x.got.firstBad);
            else if (x.got.bytes != h.down) bad = "got back " + std::to_string(x.got.bytes) + " of " + std::to_string(h.down);
            // The verdict is taken even when this side has already failed, so its entry leaves the
            // map. The first failure found is the one reported.
            auto v = verdicts.Take(seed, 30s);
            if (bad.empty() && !v) bad = "the destination gave no verdict";
            if (bad.empty() && !v->ok) bad = "destination: " + v->why;
            if (!bad.empty()) {
                fig.Error(where + " (up " + std::to_string(h.up) + ", down " + std::to_string(h.down) + "): " + bad);
                continue;
            }
            std::lock_guard<std::mutex> lock(fig.mu);
            fig.bytes += h.up + h.down;
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kPairs; ++w) threads.emplace_back(worker, w);
    for (auto& t : threads) t.join();

    // The proxy may still be taking down the last pairs, so the descriptor count is polled instead
    // of read once.
    const bool fdsBack = WaitUntil([&] { return FdCountOf(proxy.Pid()) <= fdsIdle; }, 30s);
    const bool statusIdle = WaitUntil(
        [&] {
            // The last line is the one that counts, since the same text may have been printed
            // earlier in the run.
            auto out = proxy.Out();
            return !out.empty() && out.back() == "0 Client(s) connected";
        },
        10s);
    // The sanitizer keeps freed memory in quarantine: only a sanity bound there.
    const long rssBound = rssIdle + (Sanitized() ? 1024 : 32) * 1024;
    const bool rssBack = WaitUntil([&] { return proxy.RssKiB() <= rssBound; }, 10s);
    std::cout << "[ soak    ] pairs " << fig.pairs << " (";
    for (int m = 0; m < static_cast<int>(kModes); ++m) std::cout << (m ? ", " : "") << kModeNames[m] << " " << fig.byMode[m];
    std::cout << "), checked bytes " << fig.bytes << ", errors " << fig.errors.size() << ", turned away at the limit "
              << fig.turnedAway << "; descriptors idle " << fdsIdle << ", final " << FdCountOf(proxy.Pid())
              << "; VmRSS idle " << rssIdle << " KiB, peak " << sampler.PeakKiB() << " KiB, final " << proxy.RssKiB()
              << " KiB\n";
    // At most 20 errors are printed one by one; the check below gives the full number.
    size_t shown = 0;
    for (const auto& e : fig.errors)
        if (shown++ < 20) ADD_FAILURE() << e;
    EXPECT_TRUE(fig.errors.empty()) << fig.errors.size() << " errors";
    // Pairs turned away are not errors, so without this check a run in which none was served could
    // pass.
    EXPECT_GT(fig.pairs, 0u);
    EXPECT_TRUE(fdsBack);
    EXPECT_TRUE(statusIdle);
    EXPECT_TRUE(rssBack);
}

// The path's name becomes the end of the test's name, where GoogleTest accepts only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, Soak, ::testing::ValuesIn(RelayPaths()),
                         [](const ::testing::TestParamInfo<RelayPath>& i) { return i.param.name; });

}  // namespace
}  // namespace e2e
