// The metrics listener of the real program: what a scrape says after known
// traffic, what promtool and a real Prometheus make of it, and what bad
// clients on its port can do (nothing to the pairs).
#include "e2e/Harness.h"
#include "loopback/Addr.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

// A fresh folder, removed at the end.
class TempDir {
public:
    // mkdtemp writes the folder's final name over the X's, so the template has to be a writable
    // array. If it fails, dir_ stays empty.
    TempDir() {
        char tmpl[] = "/tmp/vantrelo-metrics-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
    }
    // The error_code form reports a failed removal through ec instead of throwing, which a
    // destructor must not do. An empty dir_ means no folder was made, so nothing is removed.
    ~TempDir() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name = "") const { return name.empty() ? dir_ : dir_ + "/" + name; }
    // The temporary stream closes at the end of the statement, so the text is complete on disk
    // before a program that reads it is started.
    void Write(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }

private:
    std::string dir_;
};

// The value of one series ("name" or "name{labels}") in a scrape, or -1.
double Value(const std::string& text, const std::string& series) {
    std::istringstream in(text);
    std::string line;
    // The series must be followed by a space, so "vantrelo_clients" finds "vantrelo_clients 1" but
    // neither a longer name nor the same name with labels. The size check comes first and keeps
    // line[series.size()] in range. Comment lines start with '#' and so cannot match the names
    // asked for here.
    while (std::getline(in, line))
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
            return std::stod(line.substr(series.size() + 1));
    // As a missing series gives -1, a test that expects 0 also proves that the series is present.
    return -1;
}

// Each call is a request of its own. Values that have to belong to one moment must be read from
// one saved text, not from two calls.
std::string Scrape(uint16_t port) { return HttpBodyOf(HttpGet(port, "/metrics")); }

// Waits until the scrape's series has that value; the last scrape's value.
double AwaitValue(uint16_t port, const std::string& series, double want, std::chrono::milliseconds timeout = 10s) {
    double got = -1;
    // The assignment inside the predicate keeps the last value read. After a time-out the caller's
    // EXPECT_EQ then prints what the proxy really said, or -1 for a missing series. Comparing
    // doubles with == is exact for the whole numbers awaited here.
    WaitUntil([&] { return (got = Value(Scrape(port), series)) == want; }, timeout);
    return got;
}

// The name goes into a shell command unquoted, so pass only plain literals. The shell's status is
// 0 when it finds the tool, and its output is thrown away.
bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Takes up bytes, answers with down bytes, then ends: the two directions
// differ, so a swap shows.
constexpr size_t kUp = 200000;
constexpr size_t kDown = 350000;
// The answer starts only after the whole upload has arrived. A proxy that loses upload bytes
// therefore also fails the client's read of kDown bytes.
std::function<void(int)> Asymmetric() {
    return [](int fd) {
        if (RecvExactly(fd, kUp).size() != kUp) return;
        SendAll(fd, std::string(kDown, 'd'));
    };
}

class MetricsScrape : public ::testing::TestWithParam<RelayPath> {};

// The exact totals rest on a fresh proxy and on just three clients: one granted, one whose connect
// fails and one turned away. Another connection through the proxy would shift the numbers at the
// end.
TEST_P(MetricsScrape, CountsExactBytesRequestResultsAndLivePairs) {
    TempDir dir;
    dir.Write("ok_hosts.txt", "127.0.0.1\n");
    const uint16_t mport = FreePort();
    // No switch names the folder of ok_hosts.txt; env starts the proxy inside the temporary
    // folder, where the file already lies.
    Proxy proxy(SwitchesFor(GetParam(), {"-RES", "-METRICS127.0.0.1:" + std::to_string(mport)}),
                {"env", "--chdir=" + dir.Path()});
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    const std::string idle = Scrape(mport);
    // 0 rather than -1: the counter is exported before the first request, not only once it has
    // counted something.
    ASSERT_EQ(Value(idle, "vantrelo_requests_total{result=\"granted\"}"), 0) << idle;
    EXPECT_EQ(Value(idle, "vantrelo_connection_limit"), 64);
    // The version is carried by the label and the value is just 1. The macro must be a string
    // literal, since it is joined with its neighbours into one series name.
    EXPECT_EQ(Value(idle, "vantrelo_build_info{version=\"" VANTRELO_VERSION_TEXT "\"}"), 1);

    Server server(Asymmetric());
    Reply reply;
    Fd pair = SocksConnect(port, server.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    EXPECT_EQ(AwaitValue(mport, "vantrelo_connections_active", 1), 1);
    // The scrape's own connection is open at this moment and must not be counted as a client.
    EXPECT_EQ(Value(Scrape(mport), "vantrelo_clients"), 1);
    ASSERT_TRUE(SendAll(pair.Get(), std::string(kUp, 'u')));
    EXPECT_EQ(RecvExactly(pair.Get(), kDown).size(), kDown);
    EXPECT_TRUE(RecvEof(pair.Get()));
    pair.Reset();
    // Wait for the pair's end here, because its duration is expected in
    // vantrelo_pair_seconds_count further down.
    EXPECT_EQ(AwaitValue(mport, "vantrelo_connections_active", 0), 0);

    // A connect that fails, and a client that ok_hosts.txt does not list.
    Fd failed = SocksConnect(port, ClosedPort(), &reply);
    // The client gets the refusal reply, yet the request is counted as failed, because a connect
    // was tried. The reply alone does not tell the two results apart.
    EXPECT_EQ(Hex(reply), Hex(Refused()));
    Fd stranger = ConnectFrom("127.0.0.2", port);
    ASSERT_TRUE(stranger);
    EXPECT_TRUE(RecvEnd(stranger.Get()));
    // Both counters are awaited before the one scrape that the remaining checks share, so that
    // text already holds the final totals.
    EXPECT_EQ(AwaitValue(mport, "vantrelo_requests_total{result=\"refused\"}", 1), 1);
    EXPECT_EQ(AwaitValue(mport, "vantrelo_requests_total{result=\"failed\"}", 1), 1);

    const std::string text = Scrape(mport);
    // Only payload counts: the SOCKS request and its reply pass over the client's connection too,
    // but would make these totals differ from kUp and kDown.
    EXPECT_EQ(Value(text, "vantrelo_relayed_bytes_total{direction=\"to_destination\"}"), kUp) << text;
    EXPECT_EQ(Value(text, "vantrelo_relayed_bytes_total{direction=\"to_client\"}"), kDown);
    EXPECT_EQ(Value(text, "vantrelo_requests_total{result=\"granted\"}"), 1);
    EXPECT_EQ(Value(text, "vantrelo_connect_seconds_count"), 2);  // the granted and the failed one
    EXPECT_EQ(Value(text, "vantrelo_pair_seconds_count"), 1);
    const auto& sw = GetParam().switches;
    // The expected path follows from the parameter's own switches: the pair is spliced unless
    // -COPY is among them. Checking both labels also catches a pair counted twice.
    const bool copy = std::find(sw.begin(), sw.end(), "-COPY") != sw.end();
    EXPECT_EQ(Value(text, "vantrelo_relay_path_total{path=\"copy\"}"), copy ? 1 : 0);
    EXPECT_EQ(Value(text, "vantrelo_relay_path_total{path=\"splice\"}"), copy ? 0 : 1);
    EXPECT_EQ(Value(text, "vantrelo_limit_paused{direction=\"to_client\"}"), 0);
    EXPECT_GT(Value(text, "process_open_fds"), 3);
    EXPECT_GT(Value(text, "process_resident_memory_bytes"), 0);
    // The value has to be Unix time in seconds; an uptime or a time since boot would be far
    // smaller.
    EXPECT_GT(Value(text, "process_start_time_seconds"), 1.6e9);

    // The skip leaves the test at once, so it stands after all checks that need no extra tool.
    if (!Have("promtool")) GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
    // The scrape is handed to promtool as its input, and a status other than 0 means it objected
    // to the format.
    ToolResult check = RunTool({"promtool", "check", "metrics"}, text, 30s);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

INSTANTIATE_TEST_SUITE_P(Paths, MetricsScrape, ::testing::ValuesIn(RelayPaths()),
                         [](const auto& info) { return info.param.name; });

TEST(MetricsScrapeLimits, APausedDirectionShowsUntilItsLimitLetsGo) {
    // A budget of 0 towards clients: the first chunk spends it, and that
    // direction waits for the limiter's tick (30 s) from then on.
    const uint16_t mport = FreePort();
    Proxy proxy({"-P0", "-GO", "-LIMRECV0", "-METRICS127.0.0.1:" + std::to_string(mport)});
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    // A limit of 0 alone does not show as paused; traffic has to run into it first.
    EXPECT_EQ(Value(Scrape(mport), "vantrelo_limit_paused{direction=\"to_client\"}"), 0);
    Server server([](int fd) { SendAll(fd, std::string(200000, 'd')); });
    Reply reply;
    Fd pair = SocksConnect(port, server.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    EXPECT_EQ(AwaitValue(mport, "vantrelo_limit_paused{direction=\"to_client\"}", 1), 1);
    const std::string text = Scrape(mport);
    EXPECT_EQ(Value(text, "vantrelo_limit_paused{direction=\"to_destination\"}"), 0);
    // The destination offered 200000 bytes at once, so a smaller total shows that the direction
    // stopped partway.
    EXPECT_LT(Value(text, "vantrelo_relayed_bytes_total{direction=\"to_client\"}"), 200000);
    pair.Reset();
    // The gauge follows the pairs being held, not the state of the budget: with the only pair gone
    // it drops to 0.
    EXPECT_EQ(AwaitValue(mport, "vantrelo_limit_paused{direction=\"to_client\"}", 0), 0) << "no pair is held back";
}

TEST(MetricsListener, OnlyWithItsSwitchAndOnlyForGetMetrics) {
    // A malformed address is the command line's error.
    Proxy bad({"-P0", "-GO", "-METRICS127.0.0.1"});
    EXPECT_EQ(bad.Wait(10s), 2);
    EXPECT_THAT(bad.Err(), ::testing::Contains(::testing::HasSubstr("-METRICS needs an address and a port")));

    Proxy plain({"-P0", "-GO"});
    ASSERT_NE(plain.WaitListening(), 0);
    // The flags ask for listening TCP sockets, with numeric ports and owning processes, and
    // without a header line.
    ToolResult ss = RunTool({"ss", "-ltnpH"}, "", 10s);
    // The trailing comma ends the number, so pid=12 does not also match pid=123.
    const std::string mine = "pid=" + std::to_string(plain.Pid()) + ",";
    size_t listeners = 0;
    for (size_t at = ss.out.find(mine); at != std::string::npos; at = ss.out.find(mine, at + 1)) ++listeners;
    // The one listener is the proxy port itself; without -METRICS no second one may appear.
    EXPECT_EQ(listeners, 1u) << ss.out;

    const uint16_t mport = FreePort();
    Proxy proxy({"-P0", "-GO", "-METRICS127.0.0.1:" + std::to_string(mport)});
    ASSERT_NE(proxy.WaitListening(), 0);
    const std::string ok = HttpGet(mport, "/metrics");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
    EXPECT_NE(ok.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    // The query string plays no part in matching the path, whereas "/metricsx" below shows that a
    // mere prefix is not enough.
    EXPECT_EQ(HttpGet(mport, "/metrics?x=1").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    for (const char* path : {"/", "/metricsx", "/favicon.ico"})
        EXPECT_EQ(HttpGet(mport, path).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << path;
}

// The metrics port is the proxy's own: nobody reaches it through the proxy.
// Silent clients lose their places after a short wait, so they cannot keep
// the scraper out; a metrics address that cannot be had stops the start.
TEST(MetricsListener, NeverADestinationAndNeverHeldByTheSilent) {
    const uint16_t mport = FreePort();
    Proxy proxy({"-P0", "-GO", "-HTTP", "-METRICS127.0.0.1:" + std::to_string(mport)});
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Reply reply;
    Fd socks = SocksConnect(port, mport, &reply);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[1], 91) << Hex(reply);
    {
        Fd http = Connect(port);
        SetIoTimeout(http.Get(), 10s);
        const std::string target = "127.0.0.1:" + std::to_string(mport);
        ASSERT_TRUE(SendAll(http.Get(), "GET http://" + target + "/metrics HTTP/1.1\r\nHost: " + target +
                                            "\r\nConnection: close\r\n\r\n"));
        const std::string answer = RecvToEnd(http.Get());
        EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer.substr(0, 200);
        EXPECT_EQ(answer.find("vantrelo_clients"), std::string::npos);
    }

    std::vector<Fd> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(Connect(mport));
    bool scraped = false;
    for (auto end = Clock::now() + 8s; !scraped && Clock::now() < end;)
        scraped = Scrape(mport).find("vantrelo_clients ") != std::string::npos;
    EXPECT_TRUE(scraped) << "20 silent connections kept the scraper out";
    EXPECT_EQ(proxy.Terminate(), 0);

    // The same address again, while this one holds it.
    Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback::Loopback(0);
    ASSERT_EQ(::bind(taken.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken.Get(), 1), 0);
    const std::string busy = "-METRICS127.0.0.1:" + std::to_string(loopback::LocalPort(taken.Get()));
    Proxy second({"-P0", "-GO", busy});
    EXPECT_EQ(second.Wait(10s), 1);
    EXPECT_THAT(second.Err(), ::testing::Contains(::testing::HasSubstr("(Address already in use)")));
    EXPECT_EQ(second.WaitListening(0ms), 0);

    // Every address, with no login: said at the start.
    const std::string every = "-METRICS0.0.0.0:" + std::to_string(FreePort());
    Proxy open({"-P0", "-GO", every});
    ASSERT_NE(open.WaitListening(), 0);
    EXPECT_EQ(open.Terminate(), 0);
    EXPECT_THAT(open.Err(), ::testing::Contains("Warning: " + every + " listens on every address, without a login"));
}

// Sends raw bytes on a fresh connection; the whole answer until the close.
std::string Exchange(uint16_t port, const std::string& bytes) {
    // This reads until the other side closes, so it suits only requests after which the server
    // ends the connection. The time-out bounds the wait if it does not.
    Fd s = Connect(port);
    SetIoTimeout(s.Get(), 20s);
    SendAll(s.Get(), bytes);
    return RecvToEnd(s.Get());
}

TEST(MetricsListener, BadClientsLeaveThePairsAloneAndNothingBehind) {
    const uint16_t mport = FreePort();
    Proxy proxy({"-P0", "-GO", "-METRICS127.0.0.1:" + std::to_string(mport)});
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    ASSERT_FALSE(Scrape(mport).empty());
    const int fdsBefore = FdCountOf(proxy.Pid());

    // A pair that relays all the while, checked byte for byte.
    Server echo(Echo());
    Reply reply;
    Fd pair = SocksConnect(port, echo.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0}, badRounds{0};
    std::thread traffic([&] {
        for (uint64_t seed = 1; !done && seed < 10000; ++seed) {
            const std::string data = Stream(seed).Take(32768);
            if (!SendAll(pair.Get(), data) || RecvExactly(pair.Get(), data.size()) != data) ++badRounds;
            ++rounds;
        }
    });

    struct Case {
        const char* name;
        std::string bytes;
        const char* status;
    } cases[] = {
        {"a request line past the limit", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", "400"},
        {"a head without an end", std::string(9000, 'x'), "400"},
        {"no target", "GET\r\n\r\n", "400"},
        {"another protocol", "GET /metrics SPDY/3\r\n\r\n", "400"},
        {"a control byte", "GET /met\x01rics HTTP/1.1\r\n\r\n", "400"},
        {"a body", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = Exchange(mport, c.bytes);
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    }

    // Two requests on one connection, a 404 and then a scrape: both answered.
    std::string two = Exchange(mport,
                               "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\nGET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(two.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    EXPECT_NE(two.find("HTTP/1.1 200 OK\r\n"), std::string::npos);

    // A slow client is closed once its time for a request is up: told so
    // when it sent something, as a client that sends what is no request
    // at all is; one that sent nothing is just closed.
    for (const char* start : {"GET /metr", "\x05\x01\x00", ""}) {
        SCOPED_TRACE(Hex(Reply(start, start + std::strlen(start))));
        Fd slow = Connect(mport);
        ASSERT_TRUE(SendAll(slow.Get(), start));
        SetIoTimeout(slow.Get(), 20s);
        const std::string answer = RecvToEnd(slow.Get());
        if (*start) EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
        else EXPECT_EQ(answer, "");
    }
    EXPECT_EQ(Exchange(mport, "\x16\x03\x01 hello\r\n").rfind("HTTP/1.1 400", 0), 0u);

    // A flood: connections held open past the listener's room, and
    // scrapes one after another, bounded in count.
    std::vector<Fd> held;
    for (int i = 0; i < 24; ++i) held.push_back(Connect(mport));
    held.clear();
    // Until the listener has seen those ends its places may still be taken,
    // so a scrape in that moment is turned away as any beyond the room is.
    ASSERT_TRUE(WaitUntil([&] { return Scrape(mport).find("vantrelo_clients ") != std::string::npos; }, 10s));
    int answered = 0;
    for (int i = 0; i < 300; ++i) answered += Scrape(mport).find("vantrelo_clients ") != std::string::npos;
    EXPECT_EQ(answered, 300);

    done = true;
    traffic.join();
    EXPECT_GT(rounds.load(), 0);
    EXPECT_EQ(badRounds.load(), 0);
    pair.Reset();
    // Every connection of the listener closed again: the descriptors are as before.
    EXPECT_TRUE(WaitUntil([&] { return FdCountOf(proxy.Pid()) <= fdsBefore; }, 10s))
        << FdCountOf(proxy.Pid()) << " descriptors, " << fdsBefore << " before";
    EXPECT_EQ(proxy.Terminate(), 0);
}

// What the rules refuse (-DENY, the own listener, a login, a request the
// proxy does not take) counts as refused, on every protocol; only a
// connect that was tried and failed counts as failed.
TEST(MetricsResults, RefusalsByTheRulesAreRefusedNotFailed) {
    TempDir dir;
    // yescrypt of "open sesame".
    dir.Write("users", "alice:$y$j9T$lFkwAaZa.9orPqpnOB/Sl1$9CvicEdyFkqhkZBnyeKjCJCZX5moyfMl4/zN5nU4uq5\n");
    const uint16_t m1 = FreePort(), m2 = FreePort();
    // On every address: the own port must be refused at any of them.
    Proxy deny({"-P0", "-GO", "-ADDR0.0.0.0", "-HTTP", "-SOCKS5", "-DENY127.0.0.1,::1",
                "-METRICS127.0.0.1:" + std::to_string(m1)});
    Proxy login({"-P0", "-GO", "-HTTP", "-AUTH" + dir.Path("users"), "-METRICS127.0.0.1:" + std::to_string(m2)});
    const uint16_t port = deny.WaitListening(), loginPort = login.WaitListening();
    ASSERT_NE(port, 0);
    ASSERT_NE(loginPort, 0);
    Server echo(Echo());
    const uint16_t e = echo.Port(), closed = ClosedPort();
    const std::string ep = std::to_string(e);
    auto p16 = [](uint16_t p) { return B({p >> 8, p & 0xff}); };
    struct Case {
        const char* what;
        uint16_t proxy, metrics;
        std::string request, answer;  // the answer's start
        double refused, failed;        // the proxy's totals after it
    } cases[] = {
        {"SOCKS4, denied", port, m1, B({4, 1}) + p16(e) + B({127, 0, 0, 1, 0}), B({0, 91}), 1, 0},
        {"SOCKS5, denied", port, m1, B({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + p16(e), B({5, 0, 5, 2}), 2, 0},
        {"SOCKS4, the own port", port, m1, B({4, 1}) + p16(port) + B({127, 0, 0, 7, 0}), B({0, 91}), 3, 0},
        {"HTTP CONNECT, denied", port, m1, "CONNECT 127.0.0.1:" + ep + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403 ", 4, 0},
        {"HTTP GET, a denied name", port, m1, "GET http://localhost:" + ep + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403 ", 5, 0},
        {"HTTP, origin form", port, m1, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", 6, 0},
        {"SOCKS4, nothing listens", port, m1, B({4, 1}) + p16(closed) + B({127, 0, 0, 2, 0}), B({0, 91}), 6, 1},
        {"HTTP CONNECT, nothing listens", port, m1, "CONNECT 127.0.0.2:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 502 ", 6, 2},
        {"HTTP, no login", loginPort, m2, "CONNECT 127.0.0.1:" + ep + " HTTP/1.1\r\n\r\n", "HTTP/1.1 407 ", 1, 0},
        {"HTTP, a wrong login", loginPort, m2,
         "CONNECT 127.0.0.1:" + ep + " HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6b3Blbg==\r\n\r\n", "HTTP/1.1 407 ", 2, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string answer = Exchange(k.proxy, k.request);
        const std::string start = answer.substr(0, k.answer.size());
        EXPECT_EQ(Hex(Reply(start.begin(), start.end())), Hex(Reply(k.answer.begin(), k.answer.end())));
        EXPECT_EQ(AwaitValue(k.metrics, "vantrelo_requests_total{result=\"refused\"}", k.refused), k.refused);
        EXPECT_EQ(AwaitValue(k.metrics, "vantrelo_requests_total{result=\"failed\"}", k.failed), k.failed);
    }
    EXPECT_EQ(echo.Accepted(), 0u);
    for (uint16_t m : {m1, m2})
        EXPECT_EQ(Value(Scrape(m), "vantrelo_requests_total{result=\"granted\"}"), 0);
}

TEST(MetricsPrometheus, ARealScraperStoresTheBytes) {
    if (!Have("prometheus")) GTEST_SKIP() << "prometheus is not installed";
    TempDir dir;
    // A port free a moment ago can be another test's by the time the
    // program binds it (the suite runs at once): then another one.
    uint16_t mport = 0, port = 0;
    // Optional, so that a proxy whose metrics port was taken can be ended and replaced by one on
    // another port.
    std::optional<Proxy> proxy;
    for (int attempt = 0; attempt < 3; ++attempt) {
        mport = FreePort();
        proxy.reset();
        proxy.emplace(std::vector<std::string>{"-P0", "-GO", "-METRICS127.0.0.1:" + std::to_string(mport)});
        port = proxy->WaitListening();
        // Finding the build series shows that a vantrelo listener answers on this port, not some
        // other program.
        if (port != 0 && Scrape(mport).find("vantrelo_build_info") != std::string::npos) break;
        // A zero marks the attempt as failed; after the third one it reaches the assertion below.
        port = 0;
    }
    ASSERT_NE(port, 0) << "the metrics listener did not answer";
    Server server(Asymmetric());
    Reply reply;
    Fd pair = SocksConnect(port, server.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    ASSERT_TRUE(SendAll(pair.Get(), std::string(kUp, 'u')));
    // All bytes have passed before Prometheus starts, so the query can wait for the final total.
    ASSERT_EQ(RecvExactly(pair.Get(), kDown).size(), kDown);

    // The README's scrape configuration, with the test's ports.
    const uint16_t web = FreePort();
    dir.Write("prometheus.yml", "global:\n  scrape_interval: 1s\n"
                                "scrape_configs:\n"
                                "  - job_name: vantrelo\n"
                                "    static_configs:\n"
                                "      - targets: ['127.0.0.1:" + std::to_string(mport) + "']\n");
    // Its data lies in the temporary folder. The process is declared after dir and is therefore
    // destroyed before the folder is removed.
    Process prometheus("prometheus", {"--config.file=" + dir.Path("prometheus.yml"),
                                      "--storage.tsdb.path=" + dir.Path("data"),
                                      "--web.listen-address=127.0.0.1:" + std::to_string(web)});
    // Decoded, the query is vantrelo_relayed_bytes_total{direction="to_client"}.
    const std::string query =
        "/api/v1/query?query=vantrelo_relayed_bytes_total%7Bdirection%3D%22to_client%22%7D";
    std::string answer;
    const bool stored = WaitUntil(
        [&] {
            answer = HttpBodyOf(HttpGet(web, query));
            // The API gives a sample as [time,"350000"]. Matching the quotes and the bracket pins
            // the whole value, and until it is stored the wait simply asks again.
            return answer.find("\"" + std::to_string(kDown) + "\"]") != std::string::npos;
        },
        60s);
    EXPECT_TRUE(stored) << answer;
    // The job label comes from the configuration written above, so the sample was collected
    // through it.
    EXPECT_NE(answer.find("\"job\":\"vantrelo\""), std::string::npos) << answer;
    EXPECT_EQ(prometheus.Terminate(), 0);
}

}  // namespace
}  // namespace e2e
