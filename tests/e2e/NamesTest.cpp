// Host names through the real program, in namespaces of the test's own with
// the tests' name server (tests/support/TestDns.h): real SOCKS4a clients
// with -SOCKS4A, and a stream that goes on while another connection's
// lookup takes 2 s (an upstream server given by name, a name pattern in
// ok_hosts.txt).
#include "e2e/Harness.h"

#include "support/Dante.h"
#include "support/TestDns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
// How long the name server holds an answer back. StreamWhileSlow also takes it as the least gap it
// accepts between question and answer.
constexpr auto kSlow = std::chrono::milliseconds(2000);
const std::string kName = "named.vantrelo.test";

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A working directory of the test's own while it lives.
class TempDir {
public:
    // mkdtemp fills in the X's of t in place, so t holds the real path afterwards. A child process
    // inherits the working directory, so a Proxy started while this object lives runs in dir_.
    TempDir() {
        char t[] = "/tmp/vantrelo-names-XXXXXX";
        dir_ = ::mkdtemp(t) ? t : "/tmp";
        char here[4096];
        old_ = ::getcwd(here, sizeof here) ? here : "/";
        (void)::chdir(dir_.c_str());
    }
    // Goes back to the directory the constructor found before the temporary one is removed.
    ~TempDir() {
        (void)::chdir(old_.c_str());
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string File(const std::string& n) const { return dir_ + "/" + n; }

private:
    std::string dir_, old_;
};

class Names : public ::testing::Test {
protected:
    // Runs once for the whole suite. The result and its reason are static because gtest builds a
    // new fixture object for each test, and SetUp turns a failure here into a skip that gives the
    // reason.
    static void SetUpTestSuite() { ready_ = vtest::TestDns::EnterOwnResolver(&why_); }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << why_;
        ASSERT_TRUE(dns.Ok());
    }
    static bool ready_;
    static std::string why_;
    // Built anew with each test's fixture object, before SetUp runs, which is why SetUp can check
    // Ok() on it.
    vtest::TestDns dns;
};
bool Names::ready_ = false;
std::string Names::why_;

TEST_F(Names, RealClientsLeaveTheNameToTheProxy) {
    dns.Add(kName, "127.0.0.1");
    TempDir dir;
    // The same string is what the server hands out and what the HTTP tools must print, so the
    // check covers a full 1 MiB.
    auto body = std::make_shared<const std::string>(Stream(21).Take(1u << 20));
    Server http(HttpBody(body));
    const std::string data = Stream(22).Take(256u << 10);
    Server echo(Echo(data.size()));
    // The proxy is declared after dir, so it is destroyed first and its log's directory is removed
    // only afterwards.
    Proxy proxy({"-P0", "-GO", "-SOCKS4A", "-LOG" + dir.File("names.log")});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    std::string via = "127.0.0.1:" + std::to_string(port);
    std::string url = "http://" + kName + ":" + std::to_string(http.Port()) + "/blob";
    {
        // The inner block closes the file, so the settings are written out before proxychains4
        // reads them.
        std::ofstream conf(dir.File("proxychains.conf"));
        conf << "strict_chain\nproxy_dns\nremote_dns_subnet 224\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n"
             << "[ProxyList]\nsocks4 127.0.0.1 " << port << "\n";
    }
    // One client program each: input goes to its standard input, want is what it must print, and
    // dest is the port expected in the log line. For socat the two strings are equal because the
    // echo server sends back what it gets; shut-none keeps socat from shutting its socket down
    // when its input ends.
    struct Tool {
        const char* name;
        std::vector<std::string> argv;
        std::string input, want;
        uint16_t dest;
    } tools[] = {
        {"curl --socks4a", {"curl", "-sS", "--fail", "--max-time", "30", "--socks4a", via, url, "-o", "-"}, "", *body,
         http.Port()},
        {"socat SOCKS4A",
         {"socat", "-t", "30", "-",
          "SOCKS4A:127.0.0.1:" + kName + ":" + std::to_string(echo.Port()) + ",socksport=" + std::to_string(port) +
              ",shut-none"},
         data, data, echo.Port()},
        {"proxychains4 proxy_dns",
         {"proxychains4", "-q", "-f", dir.File("proxychains.conf"), "curl", "-sS", "--fail", "--max-time", "30", url,
          "-o", "-"},
         "", *body, http.Port()},
    };
    for (const Tool& t : tools) {
        SCOPED_TRACE(t.name);
        // The counts are taken before each run because all the tools share one name and one log.
        // curl and proxychains4 even go to the same port, so their log lines look alike and only a
        // rise shows that this run added one.
        int before = dns.TimesOf(kName).queries;
        std::string connect = " to " + kName + ":" + std::to_string(t.dest) + " (127.0.0.1) - **Connect**";
        int logged = Count(ReadAll(dir.File("names.log")), connect);
        ToolResult r = RunTool(t.argv, t.input, std::chrono::seconds(60));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), t.want.size());
        // Compared as a plain bool, so that a mismatch does not print up to 1 MiB of bytes.
        EXPECT_TRUE(r.out == t.want) << "bytes differ";
        EXPECT_GT(dns.TimesOf(kName).queries, before) << "the proxy looked the name up";
        // The log names the destination as the client did.
        EXPECT_TRUE(WaitUntil([&] { return Count(ReadAll(dir.File("names.log")), connect) > logged; },
                              std::chrono::seconds(5)))
            << ReadAll(dir.File("names.log"));
    }
}

// -DENY judges a name by the addresses it stands for, after the lookup:
// an HTTP client gets 403 for a name of denied addresses only, and the
// destination is never reached.
TEST_F(Names, HttpToANameOfDeniedAddressesGets403) {
    Server dest([](int) {});
    const std::string p = std::to_string(dest.Port());
    Proxy proxy({"-P0", "-GO", "-HTTP", "-DENY127.0.0.1"});
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    const std::string denied = "denied.vantrelo.test", open = "open.vantrelo.test";
    // Two loopback addresses, of which only the first is on the deny list. The second name shows
    // that the 403 comes from the address and not from a failed connection, which gives 502.
    dns.Add(denied, "127.0.0.1");
    dns.Add(open, "127.0.0.2");
    struct Case {
        const std::string& name;
        std::string request;
        int status;
    } cases[] = {
        {denied, "CONNECT " + denied + ":" + p + " HTTP/1.1\r\n\r\n", 403},
        {denied, "GET http://" + denied + ":" + p + "/ HTTP/1.1\r\n\r\n", 403},
        // Not denied, and nothing listens there.
        {open, "CONNECT " + open + ":" + p + " HTTP/1.1\r\n\r\n", 502},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request);
        const int before = dns.TimesOf(k.name).queries;
        Fd c = Connect(port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(SendAll(c.Get(), k.request));
        // Asks for far more than a short answer holds, so the read is not cut at a length fixed
        // beforehand.
        const std::string answer = RecvExactly(c.Get(), 1u << 16);
        // The first 13 characters are the version and its space (9), the status (3) and the space
        // after it (1), as in "HTTP/1.1 403 ". The reason text is left open.
        EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 " + std::to_string(k.status) + " ") << answer;
        EXPECT_GT(dns.TimesOf(k.name).queries, before) << "the proxy looked the name up";
    }
    EXPECT_EQ(dest.Accepted(), 0u);
}

TEST_F(Names, DanteServesTheAddressRequestsOfAChainedSocks4aProxy) {
    testsupport::Dante dante;
    std::string err = dante.Start();
    if (!err.empty()) GTEST_SKIP() << err;
    Server echo(Echo(5));
    // The proxy under test talks SOCKS4a to its client and passes the connection on to Dante's
    // port on 127.0.0.1.
    Proxy proxy({"-P0", "-GO", "-SOCKS4A", "-RH127.0.0.1", std::to_string(dante.Port())});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Reply reply;
    Fd c = SocksConnect(port, echo.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted())) << dante.Log();
    ASSERT_TRUE(SendAll(c.Get(), "hello"));
    EXPECT_EQ(RecvExactly(c.Get(), 5), "hello");
}

// Stamps every read of a stream: as a destination, or as an upstream server
// that grants each SOCKS4 request first.
struct StampedSink {
    // Guards stamps, which the server's handler fills while the test's own thread counts them.
    std::mutex mu;
    std::vector<Clock::time_point> stamps;
    // Read by the handler without the lock, so it must be set before the server starts.
    bool upstream = false;

    // The handler keeps a pointer to this object, so the sink must outlive the Server that runs
    // it. Both tests declare the sink first for that.
    std::function<void(int)> Handler() {
        return [this](int fd) {
            SetIoTimeout(fd, std::chrono::seconds(10));
            if (upstream) {
                // A SOCKS4 request with an empty user id is 9 bytes: version, command, two of
                // port, four of address and the closing zero. It is read before stamping starts,
                // so it never counts as stream data.
                if (RecvExactly(fd, 9).size() != 9) return;
                const char grant[8] = {0, 90, 0, 0, 0, 0, 0, 0};
                SendAll(fd, grant, sizeof grant);
            }
            char buf[65536];
            for (int i = 0; i < 100000; ++i) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                // Taken only after recv returns, so a read that waits for data does not block
                // ReadsBetween.
                std::lock_guard<std::mutex> lock(mu);
                if (stamps.empty() || stamps.size() < 1000000) stamps.push_back(Clock::now());
            }
        };
    }
    // Both ends are exclusive. A default time_point as the start takes in every read so far.
    long ReadsBetween(Clock::time_point a, Clock::time_point b) {
        std::lock_guard<std::mutex> lock(mu);
        long n = 0;
        for (auto t : stamps) n += t > a && t < b;
        return n;
    }
};

// The source address matters because the proxy may look up the client's name by it. The port is
// still zero at bind, so the system picks a free one. A failed connect gives an empty Fd.
Fd ConnectFrom(const char* source, uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, source, &sa.sin_addr);
    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The same structure now becomes the destination: port and address are overwritten, the family
    // stays.
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
    SetIoTimeout(fd.Get(), std::chrono::seconds(15));
    return fd;
}

// One pair streams 1 KiB every 2 ms (bounded) while a second client waits
// for a lookup the name server holds back for 2 s; the stream's bytes
// arrive in each half of that time, and the second client is served.
void StreamWhileSlow(vtest::TestDns& dns, const std::vector<std::string>& switches, StampedSink& sink,
                     uint16_t sinkPort, const char* slowSource, const std::string& heldName) {
    Proxy proxy(switches);
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Fd stream = ConnectFrom("127.0.0.1", port);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(SendAll(stream.Get(), Request(sinkPort)));
    ASSERT_EQ(RecvExactly(stream.Get(), 8).size(), 8u);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        char chunk[1024] = {};
        // 4000 rounds of at least 2 ms last 8 s or more, well past the 2 s lookup, and cap the
        // data at about 4 MB.
        for (int i = 0; i < 4000 && !stop; ++i) {
            if (!SendAll(stream.Get(), chunk, sizeof chunk)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The second client starts only once stream data has arrived, so the lookup it causes falls
    // into a running stream.
    ASSERT_TRUE(WaitUntil([&] { return sink.ReadsBetween(Clock::time_point{}, Clock::now()) > 0; },
                          std::chrono::seconds(5)));
    Fd slow = ConnectFrom(slowSource, port);
    ASSERT_TRUE(slow);
    ASSERT_TRUE(SendAll(slow.Get(), Request(sinkPort)));
    // Blocks until the held lookup is over and the proxy replies; the socket's 15 s timeout leaves
    // room for that.
    std::string reply = RecvExactly(slow.Get(), 8);
    // The sender uses stop and stream by reference, so it has to end before they go out of scope.
    stop = true;
    sender.join();
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[1], 90) << "served once the answer came";
    auto t = dns.TimesOf(heldName);
    ASSERT_GE(t.queries, 1);
    ASSERT_GE(t.answered - t.asked, kSlow);
    // With the question at 0 s and the answer at 2 s, mid is 1 s. Each half needs a read of its
    // own, so a burst just before or after a stall cannot pass for a steady stream.
    auto mid = t.asked + (t.answered - t.asked) / 2;
    EXPECT_GT(sink.ReadsBetween(t.asked, mid), 0) << "first half";
    EXPECT_GT(sink.ReadsBetween(mid, t.answered), 0) << "second half";
}

TEST_F(Names, StreamGoesOnWhileTheUpstreamServersNameResolves) {
    // The stream's own connection finds the name at once; later ones wait.
    dns.Add("upstream.vantrelo.test", "127.0.0.1", kSlow, 1);
    StampedSink sink;
    sink.upstream = true;
    Server upstream(sink.Handler());
    StreamWhileSlow(dns, {"-P0", "-GO", "-RHupstream.vantrelo.test", std::to_string(upstream.Port())}, sink,
                    upstream.Port(), "127.0.0.1", "upstream.vantrelo.test");
}

TEST_F(Names, StreamGoesOnWhileAnotherClientsNameIsLookedUp) {
    // 127.0.0.1 is localhost in /etc/hosts; 127.0.0.9 asks the name server.
    dns.AddReverse("127.0.0.9", "localhost", kSlow);
    TempDir dir;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // proxy starts.
    std::ofstream(dir.File("ok_hosts.txt")) << "localhost\r\n";
    StampedSink sink;
    Server dest(sink.Handler());
    StreamWhileSlow(dns, {"-P0", "-GO", "-RES"}, sink, dest.Port(), "127.0.0.9", "9.0.0.127.in-addr.arpa");
}

}  // namespace
}  // namespace e2e
