// The rules file through the real program: the rule table in each
// protocol, a reload with a broken line, the outbound source address,
// failover between two upstreams and what is left of pairs through one.
// The upstreams are other instances of the program (SOCKS4) and real
// peers: microsocks, tinyproxy, Squid and Dante.
#include "e2e/Harness.h"
#include "socks/PeerProcess.h"
#include "socks/UpstreamPeers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <unistd.h>

namespace e2e {
namespace {

namespace fs = std::filesystem;

class Folder {
public:
    Folder() {
        char tmpl[] = "/tmp/vantrelo-routes-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Write(const std::string& name, const std::string& text) const {
        // Whole or not at all: the program may read it at any moment.
        std::ofstream(Path(name + ".new")) << text;
        fs::rename(Path(name + ".new"), Path(name));
        return Path(name);
    }

private:
    std::string dir_;
};

std::string Port16(uint16_t p) { return B({p >> 8, p & 0xff}); }
std::string P(uint16_t p) { return std::to_string(p); }

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool ErrHas(const Process& p, const std::string& text) {
    for (const auto& l : p.Err())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

enum class Kind { V4, V4a, V5Ip, V5Name, Http };

std::string RequestFor(Kind kind, const std::string& target, uint16_t port) {
    switch (kind) {
    case Kind::V4: {
        in_addr a{};
        ::inet_pton(AF_INET, target.c_str(), &a);
        const auto* b = reinterpret_cast<const uint8_t*>(&a);
        return B({4, 1}) + Port16(port) + B({b[0], b[1], b[2], b[3], 0});
    }
    case Kind::V4a:
        return B({4, 1}) + Port16(port) + B({0, 0, 0, 1, 0}) + target + B({0});
    case Kind::V5Ip: {
        in_addr a{};
        ::inet_pton(AF_INET, target.c_str(), &a);
        return B({5, 1, 0, 5, 1, 0, 1}) + std::string(reinterpret_cast<const char*>(&a), 4) + Port16(port);
    }
    case Kind::V5Name:
        return B({5, 1, 0, 5, 1, 0, 3, static_cast<int>(target.size())}) + target + Port16(port);
    case Kind::Http:
        return "CONNECT " + target + ":" + P(port) + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    }
    return {};
}

// True when granted (the pair left open on fd); false when refused, and
// then the connection ends.
bool GrantedTo(int fd, Kind kind) {
    if (kind == Kind::V4 || kind == Kind::V4a) {
        std::string r = RecvExactly(fd, 8);
        return r.size() == 8 && r[1] == 90;
    }
    if (kind == Kind::Http) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            std::string c = RecvExactly(fd, 1);
            if (c.empty()) return false;
            head += c;
        }
        return head.rfind("HTTP/1.1 200", 0) == 0;
    }
    if (RecvExactly(fd, 2) != B({5, 0})) return false;
    std::string r = RecvExactly(fd, 4);
    if (r.size() < 4) return false;
    size_t rest = r[3] == 4 ? 16 + 2 : 4 + 2;
    if (RecvExactly(fd, rest).size() != rest) return false;
    return r[1] == 0;
}

// An upstream: the program itself, SOCKS4 and SOCKS4a, with its own log.
struct Upstream {
    explicit Upstream(const Folder& dir, const std::string& name, uint16_t port = 0)
        : log(dir.Path(name + ".log")),
          proxy({"-P" + P(port), "-GO", "-SOCKS4A", "-LOG" + dir.Path(name + ".log")}) {}
    size_t Connects() const { return Count(ReadAll(log), "**Connect**"); }
    std::string log;
    Proxy proxy;
};

class Routes : public ::testing::Test {
protected:
    std::string Log() const { return ReadAll(dir_.Path("relay.log")); }
    bool Logged(const std::string& text, size_t times = 1) const {
        return WaitUntil([&] { return Count(Log(), text) >= times; }, 10s);
    }
    Folder dir_;
};

// The same on this thread and on worker loops, which each hold the rules
// and share the upstreams' health.
class RoutesOnLoops : public Routes, public ::testing::WithParamInterface<RelayPath> {};

// Sent and echoed through fd.
bool Echoes(int fd, const std::string& text) { return SendAll(fd, text) && RecvExactly(fd, text.size()) == text; }

TEST_F(Routes, TheRuleTableInEachProtocol) {
    Server via(Echo()), other(Echo()), blocked(Echo());
    Upstream up(dir_, "up");
    const uint16_t upPort = up.proxy.WaitListening();
    ASSERT_NE(upPort, 0);
    const std::string rules = dir_.Write("rules",
                                         "# the upstream for one name on one port\n"
                                         "upstream up socks4://127.0.0.1:" + P(upPort) + "\n"
                                         "route port " + P(blocked.Port()) + " block\n"
                                         "route =localhost port " + P(via.Port()) + " via up\n"
                                         "route localhost block   # its other ports, and any subdomain\n"
                                         "route any direct\n");
    Proxy proxy({"-P0", "-GO", "-SOCKS4A", "-SOCKS5", "-HTTP", "-RULES" + rules, "-LOG" + dir_.Path("relay.log")});
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    const struct {
        const char* what;
        Kind kind;
        const char* target;
        uint16_t dest;
        bool granted;
        bool upstream;
    } cases[] = {
        {"SOCKS4 to a blocked port", Kind::V4, "127.0.0.1", blocked.Port(), false, false},
        {"SOCKS5 to a blocked port", Kind::V5Ip, "127.0.0.1", blocked.Port(), false, false},
        {"HTTP to a blocked port", Kind::Http, "127.0.0.1", blocked.Port(), false, false},
        {"SOCKS4a by name through the upstream", Kind::V4a, "localhost", via.Port(), true, true},
        {"SOCKS5 by name through the upstream", Kind::V5Name, "localhost", via.Port(), true, true},
        {"HTTP by name through the upstream", Kind::Http, "localhost", via.Port(), true, true},
        {"a name in another case", Kind::V5Name, "LocalHost", via.Port(), true, true},
        {"an address matches no domain rule", Kind::V4, "127.0.0.1", via.Port(), true, false},
        {"the name's other ports are blocked", Kind::V5Name, "localhost", other.Port(), false, false},
        {"HTTP, the same", Kind::Http, "localhost", other.Port(), false, false},
        {"a subdomain is blocked", Kind::V4a, "a.localhost", other.Port(), false, false},
        {"anything else direct", Kind::V5Ip, "127.0.0.1", other.Port(), true, false},
    };
    size_t throughUp = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t reached = blocked.Accepted();
        Fd s = Connect(port);
        ASSERT_TRUE(s);
        ASSERT_TRUE(SendAll(s.Get(), RequestFor(c.kind, c.target, c.dest)));
        if (c.kind == Kind::Http && !c.granted) {
            EXPECT_EQ(RecvToEnd(s.Get()).rfind("HTTP/1.1 403", 0), 0u);
            continue;
        }
        ASSERT_EQ(GrantedTo(s.Get(), c.kind), c.granted);
        if (c.granted) {
            EXPECT_TRUE(Echoes(s.Get(), "ping"));
        } else {
            EXPECT_TRUE(RecvEnd(s.Get()));
            EXPECT_EQ(blocked.Accepted(), reached) << "a blocked request reached the destination";
        }
        if (c.upstream) {
            ++throughUp;
            EXPECT_TRUE(Logged("- **Connect** (via up)", throughUp)) << Log();
            EXPECT_TRUE(WaitUntil([&] { return up.Connects() == throughUp; }, 10s));
        }
        EXPECT_EQ(up.Connects(), throughUp) << "went through the upstream or not as the rules say";
    }
    EXPECT_EQ(Count(Log(), "(via up)"), throughUp);
    // The rules it took, as it took them.
    const auto out = proxy.Out();
    EXPECT_NE(std::find(out.begin(), out.end(), "Rules from " + rules + ":"), out.end());
    EXPECT_NE(std::find(out.begin(), out.end(), "route =localhost port " + P(via.Port()) + " via up"), out.end());
}

TEST_P(RoutesOnLoops, AReloadWithABrokenLineKeepsTheRulesInForce) {
    Server echo(Echo());
    const std::string rules = dir_.Write("rules", "route port " + P(echo.Port()) + " block\nroute any direct\n");
    Proxy proxy(SwitchesFor(GetParam(), {"-RULES" + rules}));
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    // A refusal: SOCKS4's code 91 (the rest is the address asked for).
    auto refused = [&] {
        Reply reply;
        Fd s = SocksConnect(port, echo.Port(), &reply);
        return reply.size() == 8 && reply[1] == 91 && RecvEnd(s.Get());
    };
    EXPECT_TRUE(refused());

    dir_.Write("rules", "route any direct\nroute port 99999 block\n");
    ASSERT_EQ(::kill(proxy.Pid(), SIGHUP), 0);
    EXPECT_TRUE(WaitUntil([&] { return ErrHas(proxy, rules + ", line 2: bad port \"99999\""); }, 10s));
    EXPECT_TRUE(ErrHas(proxy, "The rules read before stay in force."));
    EXPECT_TRUE(refused()) << "the old rules went";

    dir_.Write("rules", "route any direct\n");
    ASSERT_EQ(::kill(proxy.Pid(), SIGHUP), 0);
    EXPECT_TRUE(WaitUntil([&] {
        Reply r;
        Fd c = SocksConnect(port, echo.Port(), &r);
        return Hex(r) == Hex(Granted());
    }, 10s));
    // Printed at the start and after the good reload only (the workers may
    // take the rules before the line is read from the pipe).
    auto printed = [&] {
        const auto out = proxy.Out();
        return std::count(out.begin(), out.end(), "Rules from " + rules + ":");
    };
    EXPECT_TRUE(WaitUntil([&] { return printed() == 2; }, 10s)) << printed();
    EXPECT_EQ(proxy.Terminate(), 0);
    EXPECT_EQ(printed(), 2);
}

TEST_F(Routes, ABrokenFileStopsTheStartAndBadSwitchesAreUsageErrors) {
    const std::string rules = dir_.Write("rules", "route any direct\nroute nowhere! block\n");
    Proxy proxy({"-P0", "-GO", "-RULES" + rules});
    EXPECT_EQ(proxy.Wait(20s), 1);
    EXPECT_TRUE(ErrHas(proxy, rules + ", line 2: unknown match \"nowhere!\""));
    ExpectUsageErrors({"-P0", "-GO"}, {"-RULES"}, "Error: -RULES needs the name of the rules file");
    ExpectUsageErrors({"-P0", "-GO"}, {"-OUTADDR", "-OUTADDRx", "-OUTADDR127.0.0.256", "-OUTADDRsamE"},
                      "Error: -OUTADDR needs an IPv4 or IPv6 address, or same");
}

TEST_F(Routes, TheChainBoxUpstreamComesAfterTheFileRoutes) {
    Server direct(Echo()), chained(Echo());
    Upstream up(dir_, "up");
    const uint16_t upPort = up.proxy.WaitListening();
    ASSERT_NE(upPort, 0);
    const std::string rules = dir_.Write("rules", "route port " + P(direct.Port()) + " direct\n");
    Proxy proxy({"-P0", "-GO", "-RULES" + rules, "-RH127.0.0.1", P(upPort), "-LOG" + dir_.Path("relay.log")});
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Reply reply;
    Fd a = SocksConnect(port, direct.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    EXPECT_TRUE(Echoes(a.Get(), "direct"));
    EXPECT_TRUE(Logged(" - **Connect** (direct)"));
    EXPECT_EQ(up.Connects(), 0u) << "a route of the file went to the Chain box's upstream";
    // No route matches: the upstream, with the line as the chain logs it.
    Fd b = SocksConnect(port, chained.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    EXPECT_TRUE(Echoes(b.Get(), "chained"));
    EXPECT_TRUE(WaitUntil([&] { return up.Connects() == 1; }, 10s));
    EXPECT_TRUE(Logged(" - **Connect**", 2)) << Log();
    EXPECT_EQ(Count(Log(), " - **Connect** ("), 1u) << Log();
}

// A destination that answers with the address its client came from.
std::function<void(int)> TellsPeer() {
    return [](int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        SendAll(fd, std::string(text) + "\n");
        RecvEnd(fd);
    };
}

TEST_F(Routes, TheDestinationSeesTheSourceAddressOfTheRuleOrOfOutAddr) {
    Server from2(TellsPeer()), other(TellsPeer());
    const std::string rules =
        dir_.Write("rules", "route port " + P(from2.Port()) + " direct from 127.0.0.2\nroute any direct\n");
    Proxy proxy({"-P0", "-GO", "-RULES" + rules, "-OUTADDR127.0.0.3"});
    Proxy same({"-P0", "-GO", "-OUTADDRsame", "-ADDR127.0.0.4"});
    const uint16_t port = proxy.WaitListening(), samePort = same.WaitListening();
    ASSERT_NE(port, 0);
    ASSERT_NE(samePort, 0);
    // The line the destination sends, through a SOCKS4 pair via the
    // proxy listening at address:proxyPort.
    auto seen = [](const char* address, uint16_t proxyPort, uint16_t dest) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(proxyPort);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        Fd c(::socket(AF_INET, SOCK_STREAM, 0));
        SetIoTimeout(c.Get(), 10s);
        if (::connect(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::string("no connect");
        if (!SendAll(c.Get(), Request(dest)) || RecvExactly(c.Get(), 8) != std::string(Granted().begin(), Granted().end()))
            return std::string("refused");
        std::string line;
        while (line.empty() || line.back() != '\n') {
            std::string ch = RecvExactly(c.Get(), 1);
            if (ch.empty()) break;
            line += ch;
        }
        return line;
    };
    EXPECT_EQ(seen("127.0.0.1", port, from2.Port()), "127.0.0.2\n") << "the rule's direct from";
    EXPECT_EQ(seen("127.0.0.1", port, other.Port()), "127.0.0.3\n") << "-OUTADDR";
    EXPECT_EQ(seen("127.0.0.4", samePort, other.Port()), "127.0.0.4\n") << "-OUTADDRsame";
}

TEST_P(RoutesOnLoops, FailoverToTheSecondUpstreamAndBackAfterItsDownTime) {
    Server echo(Echo());
    auto a = std::make_unique<Upstream>(dir_, "a");
    Upstream b(dir_, "b");
    const uint16_t aPort = a->proxy.WaitListening(), bPort = b.proxy.WaitListening();
    ASSERT_NE(aPort, 0);
    ASSERT_NE(bPort, 0);
    const std::string rules = dir_.Write("rules", "upstream a socks4://127.0.0.1:" + P(aPort) +
                                                      " down=2\n"
                                                      "upstream b socks4://127.0.0.1:" + P(bPort) +
                                                      "\nroute any via a,b\n");
    const uint16_t metrics = FreePort();
    Proxy proxy(SwitchesFor(GetParam(), {"-RULES" + rules, "-LOG" + dir_.Path("relay.log"),
                                         "-METRICS127.0.0.1:" + P(metrics)}));
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    auto pair = [&] {
        Reply reply;
        Fd s = SocksConnect(port, echo.Port(), &reply);
        if (Hex(reply) != Hex(Granted()) || !Echoes(s.Get(), "ping")) return Fd();
        return s;
    };
    Fd running = pair();
    ASSERT_TRUE(running);
    EXPECT_TRUE(Logged("(via a)"));

    // The first one stops mid-run: its pair ends and is not retried; the
    // next connection fails over to the second within its own request.
    EXPECT_EQ(a->proxy.Terminate(), 0);
    a.reset();
    EXPECT_TRUE(RecvEnd(running.Get()));
    EXPECT_EQ(b.Connects(), 0u) << "a pair that had relayed was retried";
    Fd second = pair();
    ASSERT_TRUE(second);
    EXPECT_TRUE(Logged("via a: "));
    EXPECT_TRUE(Logged("(via b)"));
    // Down now: new connections go to the second at once, none tries it.
    const size_t failedOnA = Count(Log(), "via a: ");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pair());
    EXPECT_EQ(Count(Log(), "via a: "), failedOnA);
    EXPECT_TRUE(Logged("(via b)", 4));
    const std::string m = HttpBodyOf(HttpGet(metrics, "/metrics"));
    EXPECT_NE(m.find("vantrelo_upstream_up{upstream=\"a\"} 0\n"), std::string::npos) << m;
    EXPECT_NE(m.find("vantrelo_upstream_up{upstream=\"b\"} 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("vantrelo_upstream_requests_total{upstream=\"a\",result=\"ok\"} 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("vantrelo_upstream_requests_total{upstream=\"a\",result=\"failed\"} 1\n"), std::string::npos)
        << m;
    EXPECT_NE(m.find("vantrelo_upstream_requests_total{upstream=\"b\",result=\"ok\"} 4\n"), std::string::npos) << m;

    // Back on its port: after its 2 s down, connections go to it again.
    Upstream again(dir_, "a2", aPort);
    ASSERT_EQ(again.proxy.WaitListening(), aPort);
    EXPECT_TRUE(WaitUntil([&] { return pair() && again.Connects() > 0; }, 10s));
}

// Pairs of a client under a rate of its limit line, on the main loop or on
// workers: the tick keeps resuming them, so every byte of each arrives,
// right, both ways at once; the line is printed as it was taken.
TEST_P(RoutesOnLoops, PairsUnderAClientRateArriveWholeBothWays) {
    constexpr uint64_t kBytes = 256 * 1024;
    std::atomic<int> destOk{0};
    Server dest([&](int fd) {
        Transfer out;
        std::thread writer([&] { out = SendStream(fd, 42, kBytes); });
        Transfer in = RecvStream(fd, 41, kBytes);
        writer.join();
        if (in.ok && out.ok) ++destOk;
    });
    const std::string rules = dir_.Write("rules", "limit client 127.0.0.1/32 down=2M up=1M\nroute any direct\n");
    Proxy proxy(SwitchesFor(GetParam(), {"-RULES" + rules}));
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    std::vector<std::thread> clients;
    std::atomic<int> clientOk{0};
    for (int i = 0; i < 3; ++i)
        clients.emplace_back([&] {
            Reply reply;
            Fd s = SocksConnect(port, dest.Port(), &reply);
            if (Hex(reply) != Hex(Granted())) return;
            Transfer out;
            std::thread writer([&] { out = SendStream(s.Get(), 41, kBytes); });
            Transfer in = RecvStream(s.Get(), 42, kBytes);
            writer.join();
            if (in.ok && out.ok) ++clientOk;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(clientOk, 3);
    EXPECT_TRUE(WaitUntil([&] { return destOk == 3; }, 10s));
    const auto out = proxy.Out();
    EXPECT_NE(std::find(out.begin(), out.end(), "limit client 127.0.0.1/32 down=2097152 up=1048576"), out.end());
}

INSTANTIATE_TEST_SUITE_P(Loops, RoutesOnLoops, ::testing::ValuesIn(LoopModes()),
                         [](const auto& info) { return info.param.name; });

// Sockets of pid in CLOSE-WAIT, from /proc/net/tcp and its descriptors.
size_t CloseWaitOf(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(fdDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            char target[64] = {};
            const std::string path = fdDir + "/" + e->d_name;
            if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:[", 0) == 0)
                inodes.insert(std::string(target).substr(8, std::string(target).size() - 9));
        }
        ::closedir(d);
    }
    size_t n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(ReadAll(table));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            if (state == "08" && inodes.count(inode)) ++n;
        }
    }
    return n;
}

TEST_F(Routes, NoSocketLeftInCloseWaitAfterAThousandPairsThroughAnUpstream) {
    Server echo(Echo());
    Upstream up(dir_, "up");
    const uint16_t upPort = up.proxy.WaitListening();
    ASSERT_NE(upPort, 0);
    const std::string rules = dir_.Write("rules", "upstream up socks4://127.0.0.1:" + P(upPort) + "\nroute any via up\n");
    Proxy proxy({"-P0", "-GO", "-RULES" + rules});
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    const int pairs = Sanitized() ? 200 : 1000;
    int relayed = 0;
    const auto deadline = Clock::now() + 120s;
    for (int i = 0; i < pairs && Clock::now() < deadline; ++i) {
        Reply reply;
        Fd s = SocksConnect(port, echo.Port(), &reply);
        if (Hex(reply) == Hex(Granted()) && Echoes(s.Get(), "x")) ++relayed;
    }
    EXPECT_EQ(relayed, pairs);
    EXPECT_TRUE(WaitUntil([&] { return CloseWaitOf(proxy.Pid()) == 0; }, 10s)) << CloseWaitOf(proxy.Pid());
}


// ------------------------------------------------------------ real peers

using sockstest::PeerProcess;
using sockstest::StartDante5;
using sockstest::StartMicrosocks;
using sockstest::StartSquid;
using sockstest::StartTinyproxy;
using sockstest::WriteFile;

#define SKIP_WITHOUT(peer) \
    if (!(peer).Installed()) GTEST_SKIP() << "not installed"

// 1 MiB both ways through a SOCKS4 pair of the proxy to the echo server.
bool RelaysOneMiB(uint16_t proxy, uint16_t echo, uint64_t seed) {
    Reply reply;
    Fd s = SocksConnect(proxy, echo, &reply);
    if (Hex(reply) != Hex(Granted())) return false;
    const std::string data = Stream(seed).Take(1u << 20);
    std::thread writer([&] { SendAll(s.Get(), data); });
    const std::string back = RecvExactly(s.Get(), data.size());
    writer.join();
    return back == data;
}

TEST_F(Routes, RealUpstreamsOfEveryKindWithTheirLogins) {
    PeerProcess micro("/usr/bin/microsocks"), tiny("/usr/bin/tinyproxy"), squid("/usr/sbin/squid"),
        dante(loopback::kDanted);
    SKIP_WITHOUT(micro);
    SKIP_WITHOUT(tiny);
    ASSERT_EQ(StartMicrosocks(micro), "");
    ASSERT_EQ(StartTinyproxy(tiny, "bob", "s3cret"), "");
    // Squid and Dante where installed; then they must start.
    const bool withSquid = squid.Installed(), withDante = dante.Installed();
    if (withSquid) {
        ASSERT_EQ(StartSquid(squid), "");
    }
    if (withDante) {
        ASSERT_EQ(StartDante5(dante), "");
    }
    Server echo(Echo()), wrong(Echo()), bad(Echo()), sq(Echo()), da(Echo()), chain(Echo());
    const std::string rules = dir_.Write(
        "rules", "upstream office socks5://alice:secret@127.0.0.1:" + micro.PortText() +
                     "\n"
                     "upstream liar   socks5://alice:wrong@127.0.0.1:" + micro.PortText() +
                     "\n"
                     "upstream web    http://bob:s3cret@127.0.0.1:" + tiny.PortText() +
                     "\n"
                     "upstream nobody http://bob:wrong@127.0.0.1:" + tiny.PortText() +
                     "\n"
                     "upstream squid  http://127.0.0.1:" + (withSquid ? squid.PortText() : "1") +
                     "\n"
                     "upstream dante  socks5://127.0.0.1:" + (withDante ? dante.PortText() : "1") +
                     "\n"
                     "route port " + P(wrong.Port()) + " via liar\n"
                     "route port " + P(bad.Port()) + " via nobody\n"
                     "route port " + P(sq.Port()) + " via squid\n"
                     "route port " + P(da.Port()) + " via dante\n"
                     "route port " + P(chain.Port()) + " via office>web\n"
                     "route any via office,web\n");
    Proxy proxy({"-P0", "-GO", "-RULES" + rules, "-LOG" + dir_.Path("relay.log")});
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);

    EXPECT_TRUE(RelaysOneMiB(port, echo.Port(), 1)) << "microsocks with its login";
    EXPECT_TRUE(Logged("- **Connect** (via office)"));
    // A refused login: the client's refusal, a line naming the upstream,
    // and nothing reaches the destination.
    for (uint16_t dest : {wrong.Port(), bad.Port()}) {
        Reply reply;
        Fd s = SocksConnect(port, dest, &reply);
        EXPECT_EQ(reply.size() == 8 ? reply[1] : 0, 91);
        EXPECT_TRUE(RecvEnd(s.Get()));
    }
    EXPECT_TRUE(Logged("via liar: login refused")) << Log();
    EXPECT_TRUE(Logged("via nobody: ")) << Log();
    EXPECT_EQ(wrong.Accepted() + bad.Accepted(), 0u);
    EXPECT_TRUE(RelaysOneMiB(port, chain.Port(), 2)) << "the chain microsocks>tinyproxy";
    EXPECT_TRUE(Logged("- **Connect** (via office>web)"));
    if (withSquid) {
        EXPECT_TRUE(RelaysOneMiB(port, sq.Port(), 3)) << "Squid without a login";
        EXPECT_TRUE(Logged("- **Connect** (via squid)"));
    }
    if (withDante) {
        EXPECT_TRUE(RelaysOneMiB(port, da.Port(), 4)) << "Dante as SOCKS5";
        EXPECT_TRUE(Logged("- **Connect** (via dante)"));
    }
    EXPECT_EQ(proxy.Terminate(), 0);
}

// A scripted SOCKS5 upstream that keeps the address type and the address
// of each request, grants it and echoes.
class Socks5Recorder {
public:
    Socks5Recorder()
        : server_([this](int fd) {
              if (RecvExactly(fd, 3) != B({5, 1, 0}) || !SendAll(fd, B({5, 0}))) return;
              std::string head = RecvExactly(fd, 4);
              if (head.size() < 4) return;
              std::string addr;
              if (head[3] == 1) addr = RecvExactly(fd, 4);
              else if (head[3] == 4) addr = RecvExactly(fd, 16);
              else if (head[3] == 3) addr = RecvExactly(fd, static_cast<uint8_t>(RecvExactly(fd, 1)[0]));
              RecvExactly(fd, 2);
              {
                  std::lock_guard<std::mutex> lock(mu_);
                  seen_.emplace_back(head[3], addr);
              }
              if (SendAll(fd, B({5, 0, 0, 1, 127, 0, 0, 1, 0, 0}))) Echo()(fd);
          }) {}
    uint16_t Port() const { return server_.Port(); }
    std::vector<std::pair<int, std::string>> Seen() {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<int, std::string>> seen_;
    Server server_;
};

TEST_F(Routes, Socks5hPassesTheNameOnAndSocks5ResolvesItHere) {
    Socks5Recorder h, plain;
    Server echo(Echo());
    const std::string rules = dir_.Write("rules", "upstream h socks5h://127.0.0.1:" + P(h.Port()) +
                                                      "\nupstream p socks5://127.0.0.1:" + P(plain.Port()) +
                                                      "\nroute =localhost port " + P(echo.Port()) +
                                                      " via h\nroute any via p\n");
    Proxy proxy({"-P0", "-GO", "-SOCKS4A", "-RULES" + rules});
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    for (uint16_t dest : {echo.Port(), static_cast<uint16_t>(echo.Port() + 1)}) {
        Fd s = Connect(port);
        ASSERT_TRUE(SendAll(s.Get(), RequestFor(Kind::V4a, "localhost", dest)));
        EXPECT_TRUE(GrantedTo(s.Get(), Kind::V4a));
        EXPECT_TRUE(Echoes(s.Get(), "ping"));
    }
    ASSERT_EQ(h.Seen().size(), 1u);
    EXPECT_EQ(h.Seen()[0], (std::pair<int, std::string>{3, "localhost"}));
    ASSERT_EQ(plain.Seen().size(), 1u);
    EXPECT_NE(plain.Seen()[0].first, 3) << "socks5:// sent the name on";
}

TEST_F(Routes, NoSocketLeftInCloseWaitAfterAThousandPairsThroughEachRealUpstream) {
    PeerProcess micro("/usr/bin/microsocks"), tiny("/usr/bin/tinyproxy");
    SKIP_WITHOUT(micro);
    SKIP_WITHOUT(tiny);
    ASSERT_EQ(StartMicrosocks(micro), "");
    ASSERT_EQ(StartTinyproxy(tiny, "bob", "s3cret"), "");
    Server echo5(Echo()), echoHttp(Echo());
    const std::string rules = dir_.Write("rules", "upstream office socks5://alice:secret@127.0.0.1:" +
                                                      micro.PortText() + "\nupstream web http://bob:s3cret@127.0.0.1:" +
                                                      tiny.PortText() + "\nroute port " + P(echo5.Port()) +
                                                      " via office\nroute any via web\n");
    Proxy proxy({"-P0", "-GO", "-RULES" + rules});
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    const int pairs = Sanitized() ? 200 : 1000;
    for (uint16_t dest : {echo5.Port(), echoHttp.Port()}) {
        int relayed = 0;
        const auto deadline = Clock::now() + 120s;
        for (int i = 0; i < pairs && Clock::now() < deadline; ++i) {
            Reply reply;
            Fd s = SocksConnect(port, dest, &reply);
            if (Hex(reply) == Hex(Granted()) && Echoes(s.Get(), "x")) ++relayed;
        }
        EXPECT_EQ(relayed, pairs);
    }
    EXPECT_TRUE(WaitUntil([&] { return CloseWaitOf(proxy.Pid()) == 0; }, 10s)) << CloseWaitOf(proxy.Pid());
}

}  // namespace
}  // namespace e2e
