// Faults around the proxy: destinations that reset, stall or close at
// once; an upstream that grants and resets or breaks off its reply; too few
// descriptors under a flood; a log on a file system that fills up.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

// Receives what the peer sends until its stream ends; how it ended is kept.
struct Ending {
    Transfer got;
    bool orderly = false;  // a FIN
    bool reset = false;
};
Ending RecvUntilEnd(int fd, uint64_t seed) {
    Ending e;
    Verifier v(seed);
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            e.orderly = r == 0;
            e.reset = r < 0 && errno == ECONNRESET;
            break;
        }
        v.Feed(buf.data(), static_cast<size_t>(r));
    }
    e.got.bytes = v.Count();
    e.got.firstBad = v.FirstBad();
    return e;
}

// The server closes a handler's descriptor when it returns: with a reset.
void ResetOnClose(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Until the peer has acknowledged every byte sent on fd: a reset after
// that loses none of them.
bool WaitAcknowledged(int fd) {
    return WaitUntil(
        [fd] {
            int queued = 0;
            return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
        },
        10s);
}

// Until bytes wait unread on fd: a close then resets the connection.
bool WaitUnread(int fd) {
    return WaitUntil(
        [fd] {
            int waiting = 0;
            return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
        },
        10s);
}

class Faults : public ::testing::TestWithParam<RelayPath> {
protected:
    void SetUp() override {
        port_ = proxy_.WaitListening();
        ASSERT_NE(port_, 0);
        fdsIdle_ = FdCountOf(proxy_.Pid());
    }
    void ExpectEchoWorks() {
        Reply reply;
        Fd s = SocksConnect(port_, echo_.Port(), &reply);
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        ASSERT_TRUE(SendAll(s.Get(), "ping"));
        EXPECT_EQ(RecvExactly(s.Get(), 4), "ping");
    }
    void ExpectIdleDescriptors(std::chrono::milliseconds within) {
        EXPECT_TRUE(WaitUntil([&] { return FdCountOf(proxy_.Pid()) <= fdsIdle_; }, within))
            << "descriptors idle " << fdsIdle_ << ", now " << FdCountOf(proxy_.Pid());
    }

    Server echo_{Echo()};
    Proxy proxy_{SwitchesFor(GetParam())};
    uint16_t port_ = 0;
    int fdsIdle_ = 0;
};

TEST_P(Faults, DestinationThatResetsMidTransferEndsOnlyItsPair) {
    const uint64_t n = Scaled(4u << 20);
    // Towards the client: a correct prefix, then the end.
    {
        Server dest([&](int fd) {
            SendStream(fd, 11, n);
            ResetOnClose(fd);
        });
        Reply reply;
        Fd s = SocksConnect(port_, dest.Port(), &reply);
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        Ending e = RecvUntilEnd(s.Get(), 11);
        EXPECT_TRUE(e.orderly || e.reset) << "the stream neither ended nor was reset: " << std::strerror(errno);
        EXPECT_FALSE(e.got.firstBad) << "first wrong byte " << e.got.firstBad.value_or(0);
        EXPECT_LE(e.got.bytes, n);
    }
    // Away from the client: the destination resets while the client sends.
    {
        Server dest([&](int fd) {
            RecvStream(fd, 12, 64 * 1024);
            ResetOnClose(fd);
        });
        Reply reply;
        Fd s = SocksConnect(port_, dest.Port(), &reply);
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        // The client hears of the end while it is still sending.
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            Stream out(12);
            std::vector<uint8_t> chunk(64 * 1024);
            for (uint64_t total = 0; !stop.load() && total < (1ull << 30); total += chunk.size()) {
                out.Fill(chunk.data(), chunk.size());
                if (!SendAll(s.Get(), chunk.data(), chunk.size())) break;
            }
        });
        EXPECT_TRUE(RecvEnd(s.Get()));
        stop = true;
        ::shutdown(s.Get(), SHUT_RDWR);  // ends a send that blocks
        writer.join();
    }
    ExpectEchoWorks();
    ExpectIdleDescriptors(10s);
}

// How a side ends is what its partner sees, after every byte that side
// sent: a reset as a reset, an orderly end as one, and a reset that only
// follows an orderly end (a peer that closes with bytes unread) as the
// orderly end it was.
TEST_P(Faults, EndsArePassedOnAsTheyCameAfterEveryByte) {
    const uint64_t n = 256 * 1024;
    enum class How { Reset, Orderly, OrderlyThenReset };
    struct Case {
        const char* name;
        How how;
        bool wantReset;
    };
    for (const Case& c : {Case{"reset", How::Reset, true}, Case{"orderly end", How::Orderly, false},
                          Case{"orderly end, then a reset for unread bytes", How::OrderlyThenReset, false}}) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> destOk{true};
        Server dest([&](int fd) {
            if (c.how == How::OrderlyThenReset && !WaitUnread(fd)) destOk = false;
            if (!SendStream(fd, 21, n).ok || !WaitAcknowledged(fd)) destOk = false;
            // The reset comes right behind the end: the proxy may well meet
            // both at once.
            if (c.how != How::Reset) ::shutdown(fd, SHUT_WR);
            else ResetOnClose(fd);
            // With bytes unread, the close that follows is a reset.
        });
        Reply reply;
        Fd s = SocksConnect(port_, dest.Port(), &reply);
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        if (c.how == How::OrderlyThenReset) {
            ASSERT_TRUE(SendAll(s.Get(), "never read"));
        }
        Ending e = RecvUntilEnd(s.Get(), 21);
        EXPECT_TRUE(destOk);
        EXPECT_EQ(e.got.bytes, n);
        EXPECT_FALSE(e.got.firstBad) << "first wrong byte " << e.got.firstBad.value_or(0);
        EXPECT_EQ(e.reset, c.wantReset);
        EXPECT_EQ(e.orderly, !c.wantReset);
        std::cout << "[ faults  ] " << GetParam().name << ", destination's " << c.name << ": client got " << e.got.bytes
                  << " of " << n << " bytes, then " << (e.reset ? "a reset" : e.orderly ? "an orderly end" : "an error")
                  << "\n";
    }
    ExpectEchoWorks();
    ExpectIdleDescriptors(10s);
}

// A client that reads only after the destination's reset: the proxy holds
// more than the client takes, and the reset waits behind all of it.
TEST_P(Faults, AResetWaitsForTheBytesBeforeItToReachASlowClient) {
    std::atomic<bool> destDone{false};
    std::atomic<uint64_t> sent{0}, acknowledged{0};
    Server dest([&](int fd) {
        // As much as the way to the silent client takes.
        SetIoTimeout(fd, 500ms);
        Transfer t = SendStream(fd, 23, 64u << 20);
        int queued = 0;
        ::ioctl(fd, SIOCOUTQ, &queued);
        // A chunk the time-out cut short is not counted in t.bytes, but may
        // be queued: what is acknowledged is at least this much.
        sent = t.bytes;
        acknowledged = t.bytes - std::min<uint64_t>(t.bytes, static_cast<uint64_t>(std::max(queued, 0)));
        ResetOnClose(fd);
        destDone = true;
    });
    Reply reply;
    Fd s = SocksConnect(port_, dest.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    ASSERT_TRUE(WaitUntil([&] { return destDone.load(); }, 20s));
    Ending e = RecvUntilEnd(s.Get(), 23);
    // What the proxy acknowledged it delivers; the rest died with the reset.
    EXPECT_GE(e.got.bytes, acknowledged.load());
    EXPECT_LE(e.got.bytes, sent.load() + 64 * 1024);  // that chunk at most
    EXPECT_FALSE(e.got.firstBad);
    EXPECT_TRUE(e.reset);
    std::cout << "[ faults  ] " << GetParam().name << ", a client that reads after the reset: the proxy acknowledged "
              << acknowledged << " bytes, the client got " << e.got.bytes << ", then "
              << (e.reset ? "a reset" : e.orderly ? "an orderly end" : "an error") << "\n";
    ExpectEchoWorks();
    ExpectIdleDescriptors(10s);
}

// The mirror: a client that resets after sending, and one that ends in order.
TEST_P(Faults, ClientsEndIsPassedOnAsItCameAfterEveryByte) {
    const uint64_t n = 256 * 1024;
    for (bool byReset : {true, false}) {
        SCOPED_TRACE(byReset ? "reset" : "orderly end");
        std::promise<Ending> ended;
        Server dest([&](int fd) { ended.set_value(RecvUntilEnd(fd, 22)); });
        Reply reply;
        Fd s = SocksConnect(port_, dest.Port(), &reply);
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        ASSERT_TRUE(SendStream(s.Get(), 22, n).ok);
        if (byReset) {
            ASSERT_TRUE(WaitAcknowledged(s.Get()));
            ResetClose(s);
        } else {
            ::shutdown(s.Get(), SHUT_WR);
        }
        auto f = ended.get_future();
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        Ending e = f.get();
        EXPECT_EQ(e.got.bytes, n);
        EXPECT_FALSE(e.got.firstBad);
        EXPECT_EQ(e.reset, byReset);
        EXPECT_EQ(e.orderly, !byReset);
        std::cout << "[ faults  ] " << GetParam().name << ", client's " << (byReset ? "reset" : "orderly end")
                  << ": destination got " << e.got.bytes << " of " << n << " bytes, then "
                  << (e.reset ? "a reset" : e.orderly ? "an orderly end" : "an error") << "\n";
    }
    ExpectEchoWorks();
    ExpectIdleDescriptors(10s);
}

TEST_P(Faults, DestinationThatNeverReadsHoldsBackOnlyItsClient) {
    // The client leaves by a reset (the pair ends at once), then in order
    // (the pair waits for the destination, which then goes away).
    for (bool byReset : {true, false}) {
        SCOPED_TRACE(byReset ? "reset" : "in order");
        std::promise<void> release;
        auto released = release.get_future().share();
        Server dest([released](int) { released.wait_for(60s); });  // never reads
        const long rssBefore = proxy_.RssKiB();
        Reply reply;
        Fd s = SocksConnect(port_, dest.Port(), &reply);
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        // The client is held back: a send makes no progress for 1 s.
        SetIoTimeout(s.Get(), 1s);
        Transfer sent = SendStream(s.Get(), 13, 1ull << 30);
        const long rssHeld = proxy_.RssKiB();
        std::cout << "[ faults  ] a destination that never reads took " << sent.bytes << " bytes; VmRSS "
                  << rssBefore << " KiB before, " << rssHeld << " KiB while held\n";
        EXPECT_FALSE(sent.ok);
        EXPECT_LT(sent.bytes, 64u << 20) << "the proxy queued without bound";
        EXPECT_LT(rssHeld - rssBefore, 32 * 1024);
        ExpectEchoWorks();
        if (byReset) {
            ResetClose(s);
        } else {
            s.Reset();
            release.set_value();  // the destination closes with unread data: a reset
        }
        // What still waits for the destination gets the proxy's 10 s flush deadline.
        ExpectIdleDescriptors(20s);
        if (byReset) release.set_value();
    }
}

TEST_P(Faults, DestinationThatClosesAtOnceEndsItsClientInOrder) {
    Server dest([](int) {});
    for (int i = 0; i < 8; ++i) {
        Reply reply;
        Fd s = SocksConnect(port_, dest.Port(), &reply);
        ASSERT_EQ(Hex(reply), Hex(Granted())) << "attempt " << i;
        EXPECT_TRUE(RecvEof(s.Get())) << "attempt " << i;
    }
    ExpectEchoWorks();
    ExpectIdleDescriptors(10s);
}

// -------------------------------------------------------------- upstream

// What the scripted upstream does depends on the port it is asked for.
constexpr uint16_t kGrantThenReset = 2001;
constexpr uint16_t kPartialReply = 2002;
constexpr uint16_t kWrongVersion = 2003;

class FaultyUpstream : public ::testing::Test {
protected:
    FaultyUpstream()
        : upstream_([](int fd) { Script(fd); }),
          proxy_({"-P0", "-GO", "-RH127.0.0.1", std::to_string(upstream_.Port())}) {}
    void SetUp() override {
        port_ = proxy_.WaitListening();
        ASSERT_NE(port_, 0);
    }

    static void Script(int fd) {
        std::string req = RecvExactly(fd, 9);
        if (req.size() < 9) return;
        uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(req[2]) << 8) | static_cast<uint8_t>(req[3]));
        if (port == kGrantThenReset) {
            SendAll(fd, Granted().data(), 8);
            SendAll(fd, Stream(31).Take(1000));
            ResetOnClose(fd);
        } else if (port == kPartialReply) {
            SendAll(fd, std::string("\x00\x5A\x00", 3));
            ::shutdown(fd, SHUT_WR);
        } else if (port == kWrongVersion) {
            SendAll(fd, std::string("\x04\x5A\x00\x00\x00\x00\x00\x00", 8));
        }
    }

    Server upstream_;
    Proxy proxy_;
    uint16_t port_ = 0;
};

// An upstream that never replies is covered by the chaining tests; its 30 s
// deadline is not waited for twice.
TEST_F(FaultyUpstream, GrantThenResetPartialReplyAndWrongVersion) {
    // In parallel: should one of them wait for the deadline, it waits once.
    auto grantReset = std::async(std::launch::async, [&] {
        Reply reply;
        Fd s = SocksConnect(port_, kGrantThenReset, &reply);
        Ending e;
        if (reply == Granted()) e = RecvUntilEnd(s.Get(), 31);
        return std::make_pair(Hex(reply), e);
    });
    auto refusedThenEnd = [&](uint16_t dest) {
        return std::async(std::launch::async, [&, dest] {
            Reply reply;
            Fd s = SocksConnect(port_, dest, &reply);
            SetIoTimeout(s.Get(), 45s);
            return std::make_pair(Hex(reply), RecvEnd(s.Get()));
        });
    };
    auto partial = refusedThenEnd(kPartialReply);
    auto wrong = refusedThenEnd(kWrongVersion);

    auto [gReply, g] = grantReset.get();
    EXPECT_EQ(gReply, Hex(Granted()));
    EXPECT_TRUE(g.orderly || g.reset) << "no end after the upstream's reset";
    EXPECT_LE(g.got.bytes, 1000u);
    EXPECT_FALSE(g.got.firstBad);
    for (auto* f : {&partial, &wrong}) {
        auto [reply, ended] = f->get();
        EXPECT_EQ(reply, Hex(Refused()));
        EXPECT_TRUE(ended);
    }
}

// ------------------------------------------------------------ descriptors

TEST(FewDescriptors, FloodAtTheLimitCostsNoProcessorTimeAndServiceResumes) {
    // The sanitizers' runtime needs descriptors of its own (its memory checks
    // open a pipe): at the limit it reports false faults and ends the program.
    if (Sanitized()) GTEST_SKIP() << "the sanitizer runtime cannot work without free descriptors";
    constexpr int kLimit = 32;
    constexpr int kFlood = 200;
    Server echo(Echo());
    Proxy proxy({"-P0", "-GO"}, {"prlimit", "--nofile=" + std::to_string(kLimit)});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    const int fdsIdle = FdCountOf(proxy.Pid());

    // Connections that ask for the echo destination and stay: the proxy runs
    // out of descriptors for accepts and for outbound connections alike.
    std::vector<Fd> flood;
    int connected = 0;
    for (int i = 0; i < kFlood; ++i) {
        Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ++connected;
        ::send(s.Get(), Request(echo.Port()).data(), 9, MSG_NOSIGNAL);  // lost while connecting: fine
        flood.push_back(std::move(s));
    }
    ASSERT_TRUE(WaitUntil([&] { return FdCountOf(proxy.Pid()) >= kLimit - 2; }, 10s))
        << "the proxy never came near its limit: " << FdCountOf(proxy.Pid());

    // The flood has stopped; the proxy sits at its limit with connections
    // waiting. A busy loop would show as processor time.
    auto quietTicks = [&](std::chrono::milliseconds window) {
        long before = CpuTicksOf(proxy.Pid());
        std::this_thread::sleep_for(window);  // the window being measured
        return CpuTicksOf(proxy.Pid()) - before;
    };
    const long atLimit = quietTicks(2s);
    const int fdsAtLimit = FdCountOf(proxy.Pid());

    for (size_t i = 0; i < flood.size(); ++i)
        if (i % 2) ResetClose(flood[i]);
    flood.clear();
    // Service resumes once the flood's connections are gone.
    bool served = WaitUntil(
        [&] {
            Reply reply;
            Fd s = Connect(port);
            if (!s) return false;
            SetIoTimeout(s.Get(), 2s);
            if (!SendAll(s.Get(), Request(echo.Port()))) return false;
            std::string r = RecvExactly(s.Get(), 8);
            if (Reply(r.begin(), r.end()) != Granted()) return false;
            return SendAll(s.Get(), "ping") && RecvExactly(s.Get(), 4) == "ping";
        },
        30s);
    EXPECT_TRUE(served);
    EXPECT_TRUE(WaitUntil([&] { return FdCountOf(proxy.Pid()) <= fdsIdle; }, 30s))
        << "descriptors idle " << fdsIdle << ", now " << FdCountOf(proxy.Pid());
    const long afterwards = quietTicks(1s);
    const long hz = ::sysconf(_SC_CLK_TCK);
    std::cout << "[ faults  ] --nofile=" << kLimit << ": " << kFlood << " connections (" << connected
              << " at once); descriptors idle " << fdsIdle << ", at the limit " << fdsAtLimit << ", after "
              << FdCountOf(proxy.Pid()) << "; processor ticks (" << hz << "/s) over 2 s at the limit " << atLimit
              << ", over 1 s after " << afterwards << "; " << proxy.Err().size() << " message(s) on stderr\n";
    // Nearly flat: a tenth of the window at most.
    EXPECT_LE(atLimit, hz * 2 / 10);
    EXPECT_LE(afterwards, hz / 10);
}

// -------------------------------------------------------------------- log

// A tiny tmpfs, mounted for the test and unmounted after the proxy ended.
class SmallFileSystem {
public:
    SmallFileSystem() {
        char tmpl[] = "/tmp/vantrelo-e2e-full-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") == 0) mounted_ = true;
        else why_ = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    bool Mounted() const { return mounted_; }
    const std::string& Dir() const { return dir_; }
    const std::string& Why() const { return why_; }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string why_ = "no temporary directory";
};

// Pipes of the proxy's process, from its descriptor table.
int PipeCountOf(pid_t pid) {
    int n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code lec;
        auto target = std::filesystem::read_symlink(e.path(), lec);
        if (!lec && target.string().rfind("pipe:", 0) == 0) ++n;
    }
    return n;
}

// Descriptors of the process numbered below n: the limit counts numbers,
// so one inherited above it takes no room. With pipes false, pipes are left
// out of the count.
int FdsBelow(pid_t pid, int n, bool pipes = true) {
    int count = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string name = e.path().filename().string();
        if (std::atoi(name.c_str()) >= n) continue;
        if (!pipes) {
            std::error_code lec;
            auto target = std::filesystem::read_symlink(e.path(), lec);
            if (!lec && target.string().rfind("pipe:", 0) == 0) continue;
        }
        ++count;
    }
    return count;
}

// Every descriptor the limit leaves goes to the pairs' sockets: no pipe can
// be had, the pairs move their bytes in chunks, and all of them arrive.
TEST(FewDescriptors, PairsWithoutPipesFallBackToChunksAndLoseNothing) {
    if (Sanitized()) GTEST_SKIP() << "the sanitizer runtime cannot work without free descriptors";
    constexpr int kLimit = 20;
    const uint64_t n = Scaled(8u << 20);
    std::atomic<int> destOk{0};
    Server dest([&](int fd) {
        Transfer out;
        std::thread writer([&] { out = SendStream(fd, 32, n); });
        Transfer in = RecvStream(fd, 31, n);
        writer.join();
        if (in.ok && out.ok) ++destOk;
    });
    Proxy proxy({"-P0", "-GO"}, {"prlimit", "--nofile=" + std::to_string(kLimit)});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    const int fdsIdle = FdCountOf(proxy.Pid());
    const int pipesIdle = PipeCountOf(proxy.Pid());
    const int belowIdle = FdsBelow(proxy.Pid(), kLimit);
    // As many pairs as leave one descriptor free: too few for a pipe's two.
    // A refusal (another process's burst can make one) ends the opening early.
    std::vector<Fd> clients;
    for (int i = 0; i < (kLimit - belowIdle - 1) / 2; ++i) {
        Reply reply;
        Fd c = SocksConnect(port, dest.Port(), &reply);
        if (reply != Granted()) break;
        clients.push_back(std::move(c));
    }
    const int pairs = static_cast<int>(clients.size());
    ASSERT_GE(pairs, 1) << belowIdle << " descriptors below the limit when idle";
    const int busy = belowIdle + 2 * pairs;
    WaitUntil([&] { return FdsBelow(proxy.Pid(), kLimit) == busy; }, 10s);
    // A pipe takes two descriptors: fewer than that are left.
    const bool noneLeft = kLimit - FdsBelow(proxy.Pid(), kLimit) < 2;
    // A pair that ends first frees its two descriptors, and a pipe may then
    // be had lawfully: the check below holds only while none was freed.
    const int othersFull = FdsBelow(proxy.Pid(), kLimit, false);
    std::atomic<int> morePipes{0};
    std::atomic<bool> freed{false};
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done) {
            const int pipesNow = PipeCountOf(proxy.Pid()) - pipesIdle;
            if (FdsBelow(proxy.Pid(), kLimit, false) < othersFull) freed = true;
            if (!freed) morePipes = std::max(morePipes.load(), pipesNow);
            std::this_thread::sleep_for(5ms);  // a sampling interval, not a wait for an event
        }
    });
    std::vector<Transfer> sent(pairs), back(pairs);
    std::vector<std::thread> workers;
    for (int i = 0; i < pairs; ++i) {
        workers.emplace_back([&, i] {
            std::thread writer([&] { sent[i] = SendStream(clients[i].Get(), 31, n); });
            back[i] = RecvStream(clients[i].Get(), 32, n);
            writer.join();
        });
    }
    for (auto& w : workers) w.join();
    done = true;
    watch.join();
    for (int i = 0; i < pairs; ++i) {
        SCOPED_TRACE("pair " + std::to_string(i));
        EXPECT_TRUE(sent[i].ok);
        EXPECT_TRUE(back[i].ok) << "client got " << back[i].bytes << " of " << n << ", first wrong byte "
                                << back[i].firstBad.value_or(0);
    }
    EXPECT_TRUE(WaitUntil([&] { return destOk == pairs; }, 30s)) << destOk << " of " << pairs << " destinations";
    // Whether a pipe was had is reported, not asserted: a descriptor the
    // program holds only for a moment can leave room for one, so the count
    // does not tell a lawful pipe from one beyond the limit.
    std::cout << "[ faults  ] " << pairs << " pair(s) at --nofile=" << kLimit << (noneLeft ? ", none left" : "")
              << (freed ? ", a descriptor freed during the transfer" : "") << ", pipe ends beyond idle "
              << morePipes << "\n";
    clients.clear();
    EXPECT_TRUE(WaitUntil([&] { return FdCountOf(proxy.Pid()) <= fdsIdle; }, 30s))
        << "descriptors idle " << fdsIdle << ", now " << FdCountOf(proxy.Pid());
    // Still serving, on whichever path, once descriptors are free again.
    Server echo(Echo());
    Reply reply;
    Fd s = SocksConnect(port, echo.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    ASSERT_TRUE(SendAll(s.Get(), "ping"));
    EXPECT_EQ(RecvExactly(s.Get(), 4), "ping");
}

TEST(FullLog, RelayingGoesOnWithOneMessage) {
    SmallFileSystem fs;  // outlives the proxy, which holds the file open
    if (!fs.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << fs.Why();
    Server echo(Echo());
    const std::string log = fs.Dir() + "/relay.log";
    Proxy proxy({"-P0", "-GO", "-LOG" + log});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);

    // Every chunk is logged as it is: 1 MiB fills 64 KiB many times over.
    for (uint64_t seed : {41, 42, 43}) {
        Reply reply;
        Fd s = SocksConnect(port, echo.Port(), &reply);
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        const std::string data = Stream(seed).Take(1u << 20);
        std::thread writer([&] { SendAll(s.Get(), data); });
        std::string back = RecvExactly(s.Get(), data.size());
        writer.join();
        EXPECT_EQ(back.size(), data.size()) << "seed " << seed;
        EXPECT_TRUE(back == data) << "seed " << seed;
    }
    EXPECT_TRUE(WaitUntil([&] { return !proxy.Err().empty(); }, 10s));
    auto err = proxy.Err();
    std::cout << "[ faults  ] log file size " << std::filesystem::file_size(log) << " bytes; stderr:";
    for (const auto& l : err) std::cout << " \"" << l << "\"";
    std::cout << "\n";
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0], "Disk full");
    EXPECT_EQ(proxy.Terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, Faults, ::testing::ValuesIn(RelayPaths()),
                         [](const ::testing::TestParamInfo<RelayPath>& i) { return i.param.name; });

}  // namespace
}  // namespace e2e
