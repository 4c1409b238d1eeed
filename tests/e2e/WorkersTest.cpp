// The relay on four worker loops: one connection limit across them, the
// log's lines of every pair in order and complete, and Stop under load.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

std::vector<std::string> LogLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t crlf; (crlf = all.find("\r\n", at)) != std::string::npos; at = crlf + 2)
        lines.push_back(all.substr(at, crlf - at));
    return lines;
}

std::string TempLog(const char* name) {
    std::string path = ::testing::TempDir() + "vantrelo-" + name + "-" + std::to_string(::getpid()) + ".log";
    std::remove(path.c_str());
    return path;
}

// The text pair i sends: pieces that name the pair and their number, so
// a line out of order or missing shows.
std::string PairText(int i, int pieces) {
    std::string t;
    for (int n = 0; n < pieces; ++n) {
        t += 'p';
        t += std::to_string(i);
        t += 'n';
        t += std::to_string(n);
        t += ';';
    }
    return t;
}

// Local port of a connected socket: the client's endpoint in the log.
std::string Endpoint(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST(Threads4Workers, ExactlyTheConnectionLimitIsAdmittedAcrossWorkers) {
    Server echo(Echo());
    constexpr int kLimit = 8;
    constexpr int kExtra = 8;
    Proxy proxy({"-P0", "-GO", "-THREADS4", "-MAXCONN" + std::to_string(kLimit)});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    // All at once, so that they land on several workers together.
    std::vector<Fd> clients;
    for (int i = 0; i < kLimit + kExtra; ++i) {
        clients.push_back(Connect(port));
        ASSERT_TRUE(clients.back());
    }
    for (Fd& c : clients) ASSERT_TRUE(SendAll(c.Get(), Request(echo.Port())));
    int granted = 0;
    int ended = 0;
    for (Fd& c : clients) {
        SetIoTimeout(c.Get(), 10s);
        std::string r = RecvExactly(c.Get(), 8);
        if (r.size() == 8 && r[1] == 90) ++granted;
        else if (r.empty()) ++ended;
    }
    EXPECT_EQ(granted, kLimit);
    EXPECT_EQ(ended, kExtra) << "the others are closed without an answer";
    // Once some leave, as many others are admitted again.
    clients.resize(2);
    clients.clear();
    Reply reply;
    ASSERT_TRUE(WaitUntil(
        [&] {
            Fd again = SocksConnect(port, echo.Port(), &reply);
            return Hex(reply) == Hex(Granted());
        },
        10s));
    EXPECT_EQ(proxy.Terminate(), 0);
}

// Pairs on every worker, each sending numbered pieces: per pair, the log
// holds its Connect first, every byte it sent in order, and its close
// line; the log's own close line comes last.
TEST(Threads4Workers, TheLogKeepsEveryPairsLinesInOrder) {
    Server echo(Echo());
    const std::string log = TempLog("order");
    Proxy proxy({"-P0", "-GO", "-THREADS4", "-COPY", "-LOG" + log});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    constexpr int kPairs = 16;
    const int pieces = Sanitized() ? 300 : 1500;
    std::vector<std::string> endpoints(kPairs);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kPairs; ++i)
        threads.emplace_back([&, i] {
            Reply reply;
            Fd c = SocksConnect(port, echo.Port(), &reply);
            if (Hex(reply) != Hex(Granted())) return;
            endpoints[static_cast<size_t>(i)] = Endpoint(c.Get());
            const std::string text = PairText(i, pieces);
            // In pieces of different sizes, so that chunks cut anywhere.
            for (size_t at = 0; at < text.size();) {
                size_t n = std::min<size_t>(text.size() - at, 100 + 37 * static_cast<size_t>(i));
                if (!SendAll(c.Get(), text.data() + at, n)) return;
                at += n;
            }
            if (RecvExactly(c.Get(), text.size()) == text) ++ok;
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(ok.load(), kPairs);
    EXPECT_EQ(proxy.Terminate(), 0);

    std::vector<std::string> lines = LogLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Close Logfile: ", 0), 0u) << lines.back();
    for (int i = 0; i < kPairs; ++i) {
        const std::string& e = endpoints[static_cast<size_t>(i)];
        const std::string up = e + " to ";
        std::string sent;
        int connects = 0, closes = 0;
        bool afterClose = false;
        for (const std::string& l : lines) {
            if (l.rfind(up, 0) == 0) {
                size_t dash = l.find(" - ");
                std::string what = l.substr(dash + 3);
                if (what == "**Connect**") {
                    ++connects;
                    EXPECT_TRUE(sent.empty()) << "pair " << i << ": Connect after data";
                } else if (what.rfind("**Clos", 0) == 0) {
                    ++closes;
                    afterClose = true;
                } else {
                    EXPECT_FALSE(afterClose) << "pair " << i << ": data after its close";
                    sent += what;
                }
            } else if (l.find(" to " + e + " - **Clos") != std::string::npos) {
                ++closes;
                afterClose = true;
            }
        }
        EXPECT_EQ(connects, 1) << "pair " << i;
        EXPECT_EQ(closes, 1) << "pair " << i;
        EXPECT_TRUE(sent == PairText(i, pieces)) << "pair " << i << ": the logged bytes differ";
    }
    std::remove(log.c_str());
}

// SIGTERM while every worker relays: each pair ends with its close line,
// the log's close line is the last, and the program ends with status 0.
TEST(Threads4Workers, SigtermUnderFullLoadEndsEveryPairWithItsLines) {
    // A slow reader: the pairs are still moving when the signal comes.
    Server sink([](int fd) {
        SetIoTimeout(fd, 20s);
        char buf[65536];
        for (int n = 0; n < 100000; ++n) {
            if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
            std::this_thread::sleep_for(5ms);
        }
    });
    const std::string log = TempLog("stop");
    Proxy proxy({"-P0", "-GO", "-THREADS4", "-COPY", "-LOG" + log});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    constexpr int kPairs = 32;
    std::vector<Fd> clients;
    std::vector<std::string> endpoints;
    for (int i = 0; i < kPairs; ++i) {
        Reply reply;
        clients.push_back(SocksConnect(port, sink.Port(), &reply));
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        endpoints.push_back(Endpoint(clients.back().Get()));
        SetIoTimeout(clients.back().Get(), 20s);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < kPairs; ++i)
        senders.emplace_back([&, i] {
            const std::string chunk(4096, static_cast<char>('a' + i % 26));
            // Bounded: at most 4 MiB a pair, or until the proxy is gone.
            for (int n = 0; n < 1024 && !stop; ++n)
                if (!SendAll(clients[static_cast<size_t>(i)].Get(), chunk)) break;
        });
    ASSERT_TRUE(WaitUntil([&] { return LogLines(log).size() > static_cast<size_t>(4 * kPairs); }, 20s));
    EXPECT_EQ(proxy.Terminate(30s), 0);
    stop = true;
    for (auto& t : senders) t.join();
    auto out = proxy.Out();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "Stopped.");

    std::vector<std::string> lines = LogLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Close Logfile: ", 0), 0u) << lines.back();
    for (const std::string& e : endpoints) {
        int closes = 0;
        for (const std::string& l : lines)
            if ((l.rfind(e + " to ", 0) == 0 || l.find(" to " + e + " - ") != std::string::npos) &&
                l.find(" - **Clos") != std::string::npos)
                ++closes;
        EXPECT_EQ(closes, 1) << e;
    }
    std::remove(log.c_str());
}

// One sending budget for every worker: eight uploads on four workers stop
// together after about one budget; each worker may be one read beyond it.
TEST(Threads4Workers, TheBandwidthBudgetHoldsAcrossWorkers) {
    constexpr uint64_t kBudget = 60 * 512;
    constexpr int kPairs = 8;
    constexpr int kWorkers = 4;
    // The budget, a read of up to 32 KiB per worker, and each pair's two
    // 2 KiB buffers.
    constexpr uint64_t kMost = kBudget + kWorkers * 32768 + kPairs * 2 * 2048;
    std::atomic<uint64_t> got{0};
    Server sink([&](int fd) {
        SetIoTimeout(fd, 60s);
        char buf[16384];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<uint64_t>(n);
        }
    });
    Proxy proxy({"-P0", "-GO", "-THREADS4", "-LIMSEND60"});
    auto listening = Clock::now();
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    std::vector<Fd> clients;
    for (int i = 0; i < kPairs; ++i) {
        Reply reply;
        clients.push_back(SocksConnect(port, sink.Port(), &reply));
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        SetIoTimeout(clients.back().Get(), 5s);
    }
    std::vector<std::thread> senders;
    for (int i = 0; i < kPairs; ++i)
        senders.emplace_back([&, i] {
            const std::string chunk(8192, 'u');
            // Bounded: 2 MiB a pair, far beyond the budget; a send that
            // times out behind the paused pair ends it.
            for (int n = 0; n < 256; ++n)
                if (!SendAll(clients[static_cast<size_t>(i)].Get(), chunk)) break;
        });
    // Still, long before the first tick 30 s after listening.
    uint64_t last = got.load();
    auto since = Clock::now();
    while (Clock::now() < listening + 20s) {
        std::this_thread::sleep_for(20ms);
        if (got.load() != last) {
            last = got.load();
            since = Clock::now();
        } else if (Clock::now() - since >= 2s) {
            break;
        }
    }
    for (auto& t : senders) t.join();
    EXPECT_GT(last, kBudget);
    EXPECT_LE(last, kMost);
    EXPECT_EQ(proxy.Terminate(), 0);
}

// A bad number is refused before anything starts, naming its switch.
TEST(Threads4Workers, BadThreadAndConnectionCountsAreUsageErrors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-THREADS-1", "-THREADS needs"}, {"-THREADSx", "-THREADS needs"}, {"-MAXCONN0", "-MAXCONN needs"},
        {"-MAXCONN", "-MAXCONN needs"},   {"-PROXYPROTOlocalhost", "-PROXYPROTO needs"},
    };
    for (const auto& [word, text] : cases) {
        SCOPED_TRACE(word);
        Proxy p({"-P0", "-GO", word});
        EXPECT_EQ(p.Wait(20s), 2);
        auto err = p.Err();
        ASSERT_FALSE(err.empty());
        EXPECT_NE(err[0].find(text), std::string::npos) << err[0];
    }
}

// -MAXCONN checks the descriptors at start: a soft limit too low is raised
// up to the hard one, and a hard one too low is said on standard error.
TEST(Threads4Workers, MaxconnRaisesTheDescriptorLimitOrSaysItCannot) {
    {
        Proxy raised({"-P0", "-GO", "-THREADS4", "-MAXCONN200"}, {"prlimit", "--nofile=64:4096"});
        ASSERT_NE(raised.WaitListening(), 0);
        EXPECT_EQ(raised.Err(), std::vector<std::string>{});
        std::ifstream limits("/proc/" + std::to_string(raised.Pid()) + "/limits");
        std::string line, open;
        while (std::getline(limits, line))
            if (line.rfind("Max open files", 0) == 0) open = line;
        EXPECT_NE(open.find(" 1264 "), std::string::npos) << open;  // 200 pairs of 6, and 64 of its own
        EXPECT_EQ(raised.Terminate(), 0);
    }
    Proxy low({"-P0", "-GO", "-THREADS4", "-MAXCONN200"}, {"prlimit", "--nofile=64:64"});
    ASSERT_NE(low.WaitListening(), 0);
    auto err = low.Err();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].rfind("Warning: 200 connections need 1264 descriptors; the limit is 64", 0), 0u) << err[0];
    EXPECT_EQ(low.Terminate(), 0);
}

}  // namespace
}  // namespace e2e
