// HTTP clients on the proxy's port (-HTTP): what a forwarded request and
// its response look like on the wire, CONNECT tunnels, curl with and without
// logins, IPv6 and names, chaining, and hostile requests that get their
// answer and a close, reach no destination and leave no descriptor behind.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace e2e {
namespace {

// yescrypt of "open sesame", as mkpasswd makes it.
const char* kHash = "$y$j9T$lFkwAaZa.9orPqpnOB/Sl1$9CvicEdyFkqhkZBnyeKjCJCZX5moyfMl4/zN5nU4uq5";

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vantrelo-http-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
    }
    ~TempDir() {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string Write(const std::string& name, const std::string& text) const {
        std::ofstream(Path(name)) << text;
        return Path(name);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// An origin that keeps what it was sent: the head, then the body by its
// Content-Length or up to the last chunk, then answers `response`, ends its
// side, and keeps reading until the proxy ends the other: whatever came
// after the request is kept too.
class Origin {
public:
    explicit Origin(std::string response, bool ipv6 = false)
        : response_(std::move(response)), server_([this](int fd) { Serve(fd); }, ipv6) {}
    uint16_t Port() const { return server_.Port(); }
    size_t Accepted() const { return server_.Accepted(); }
    // What the last connection sent, once it has ended.
    std::string Received(std::chrono::milliseconds timeout = 20s) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, timeout, [&] { return done_ > 0; });
        return received_;
    }

private:
    void Serve(int fd) {
        std::string got;
        char buf[16384];
        size_t need = std::string::npos;
        for (;;) {
            size_t end = got.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                const std::string head = got.substr(0, end + 4);
                size_t cl = head.find("Content-Length: ");
                if (cl != std::string::npos) need = end + 4 + std::stoul(head.substr(cl + 16));
                else if (head.find("Transfer-Encoding: chunked") == std::string::npos) need = end + 4;
            }
            // Chunked: up to the empty line that ends the trailer (the
            // tests' chunks hold no empty lines).
            size_t last = end == std::string::npos ? end : got.find("\r\n\r\n", end + 4);
            if (need == std::string::npos && last != std::string::npos) need = last + 4;
            if (need != std::string::npos && got.size() >= need) break;
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        SendAll(fd, response_);
        ::shutdown(fd, SHUT_WR);
        got += RecvToEnd(fd);
        std::lock_guard<std::mutex> lock(mu_);
        received_ = got;
        ++done_;
        cv_.notify_all();
    }

    std::string response_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string received_;
    int done_ = 0;
    Server server_;
};

const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\n\r\nabc";
// Its end is known and the origin keeps its side: the client's connection stays.
const std::string kResponseSeen = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nVia: 1.1 vantrelo\r\n\r\nabc";
// A connection that needs a login carries one request.
const std::string kResponseSeenOnce =
    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nVia: 1.1 vantrelo\r\nConnection: close\r\n\r\nabc";

class Http : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = open_.WaitListening();
        authPort_ = auth_.WaitListening();
        ASSERT_NE(port_, 0);
        ASSERT_NE(authPort_, 0);
    }
    static std::string Via(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }
    std::string Log() const { return ReadAll(dir_.Path("relay.log")); }
    bool Logged(const std::string& text) const {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; }, 10s);
    }
    // Sends the request and returns all the proxy answered; the client's
    // side ends after that.
    std::string Exchange(uint16_t proxy, const std::string& request) {
        Fd c = Connect(proxy);
        EXPECT_TRUE(c.Get() >= 0);
        SendAll(c.Get(), request);
        return RecvToEnd(c.Get());
    }

    TempDir dir_;
    std::string users_ = dir_.Write("users", std::string("alice:") + kHash + "\n");
    // On every address: the own port must be refused at any of them.
    Proxy open_{{"-P0", "-GO", "-ADDR0.0.0.0", "-HTTP", "-SOCKS5", "-LOG" + dir_.Path("relay.log")}};
    Proxy auth_{{"-P0", "-GO", "-HTTP", "-AUTH" + users_}};
    uint16_t port_ = 0, authPort_ = 0;
};

TEST_F(Http, AForwardedRequestReachesTheOriginInOriginFormAndOnlyItsBody) {
    struct Case {
        const char* what;
        std::string sent;      // after the request line
        std::string received;  // what the origin gets after its request line
    } cases[] = {
        {"hop-by-hop fields go, Host follows the target",
         "Host: 127.0.0.2\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic YWxpY2U6eA==\r\n"
         "Connection: X-Hop, keep-alive\r\nX-Hop: 1\r\nTE: trailers\r\nX-Kept: 2\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
         "Host: 127.0.0.1:%P\r\nX-Kept: 2\r\nContent-Length: 5\r\nVia: 1.1 vantrelo\r\n\r\nhello"},
        {"chunked, as it came, and nothing after its last chunk",
         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n10;x=y\r\n0123456789abcdef\r\n0\r\nX-T: 1\r\n\r\n"
         "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n",
         "Host: 127.0.0.1:%P\r\nTransfer-Encoding: chunked\r\nVia: 1.1 vantrelo\r\n\r\n"
         "3\r\nabc\r\n10;x=y\r\n0123456789abcdef\r\n0\r\nX-T: 1\r\n\r\n"},
        {"no body: a second request goes nowhere",
         "Host: x\r\n\r\nGET http://127.0.0.1/ HTTP/1.1\r\n\r\n",
         "Host: 127.0.0.1:%P\r\nVia: 1.1 vantrelo\r\n\r\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Origin origin(kResponse);
        const std::string p = std::to_string(origin.Port());
        std::string want = k.received;
        want.replace(want.find("%P"), 2, p);
        const std::string answer =
            Exchange(port_, "POST http://127.0.0.1:" + p + "/a/b?c=d HTTP/1.1\r\n" + k.sent);
        EXPECT_EQ(answer, kResponseSeen);
        EXPECT_EQ(origin.Received(), "POST /a/b?c=d HTTP/1.1\r\n" + want);
    }
    EXPECT_TRUE(Logged(" - **Connect**"));
}

TEST_F(Http, BodiesAndResponsesStreamWhole) {
    // Bigger than any buffer on the way, both ways.
    const std::string body = Stream(61).Take(3u << 20);
    const std::string reply = Stream(62).Take(5u << 20);
    Origin origin("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply);
    const std::string p = std::to_string(origin.Port());
    Fd c = Connect(port_);
    ASSERT_GE(c.Get(), 0);
    std::thread sender([&] {
        SendAll(c.Get(), "PUT http://127.0.0.1:" + p + "/up HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n");
        SendAll(c.Get(), body);
    });
    const std::string answer = RecvToEnd(c.Get());
    sender.join();
    c.Reset();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                             "\r\nVia: 1.1 vantrelo\r\n\r\n";
    ASSERT_EQ(answer.size(), head.size() + reply.size());
    EXPECT_TRUE(answer == head + reply);
    const std::string got = origin.Received();
    ASSERT_GE(got.size(), body.size());
    EXPECT_TRUE(got.compare(got.size() - body.size(), body.size(), body) == 0);
}

TEST_F(Http, ConnectKeepsWhatCameAfterTheHeadAndRelays) {
    const std::string data = Stream(63).Take(1u << 20);
    Server echo(Echo(data.size() + 5));
    Fd c = Connect(port_);
    ASSERT_GE(c.Get(), 0);
    // The first bytes of the tunnel come with the request.
    SendAll(c.Get(), "CONNECT 127.0.0.1:" + std::to_string(echo.Port()) + " HTTP/1.1\r\nHost: x\r\n\r\nearly");
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    EXPECT_EQ(RecvExactly(c.Get(), established.size()), established);
    std::thread sender([&] { SendAll(c.Get(), data); });
    const std::string back = RecvToEnd(c.Get());
    sender.join();
    ASSERT_EQ(back.size(), data.size() + 5);
    EXPECT_TRUE(back == "early" + data);
}

TEST_F(Http, CurlForwardsAndTunnelsWithAndWithoutALogin) {
    auto body = std::make_shared<const std::string>(Stream(64).Take(1u << 20));
    Server http(HttpBody(body));
    const std::string url = "http://127.0.0.1:" + std::to_string(http.Port()) + "/file";
    const std::string named = "http://localhost:" + std::to_string(http.Port()) + "/file";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        bool gotBody;
    } cases[] = {
        {"curl -x", {"-x", Via(port_), url}, 0, true},
        {"curl -x, a name", {"-x", Via(port_), named}, 0, true},
        {"curl -p -x", {"-p", "-x", Via(port_), url}, 0, true},
        {"curl -p -x, a name", {"-p", "-x", Via(port_), named}, 0, true},
        {"curl -U -x", {"-U", "alice:open sesame", "-x", Via(authPort_), url}, 0, true},
        {"curl -U -p -x", {"-U", "alice:open sesame", "-p", "-x", Via(authPort_), url}, 0, true},
        {"curl -x without a login", {"-x", Via(authPort_), url}, 22, false},
        {"curl -x with a wrong login", {"-U", "alice:open", "-x", Via(authPort_), url}, 22, false},
        {"curl -p -x without a login", {"-p", "-x", Via(authPort_), url}, 22, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> argv = {"curl", "-sS", "--fail", "--max-time", "30", "--noproxy", ""};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        ToolResult r = RunTool(argv, "", 60s);
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_EQ(r.out.size(), k.gotBody ? body->size() : 0u);
        if (k.gotBody) {
            EXPECT_TRUE(r.out == *body);
        }
    }
    EXPECT_TRUE(Logged(" to localhost:" + std::to_string(http.Port()) + " (127.0.0.1) - **Connect**")) << Log();
}

TEST_F(Http, TheLoginIsAskedForAndNeverPassedOn) {
    Origin origin(kResponse);
    const std::string p = std::to_string(origin.Port());
    const std::string request = "GET http://127.0.0.1:" + p + "/ HTTP/1.1\r\n";
    const std::string challenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Type: text/plain\r\nContent-Length: 25\r\n"
        "Connection: close\r\nProxy-Authenticate: Basic realm=\"Vantrelo\"\r\n\r\nThe proxy needs a login.\n";
    EXPECT_EQ(Exchange(authPort_, request + "\r\n"), challenge);
    EXPECT_EQ(Exchange(authPort_, request + "Proxy-Authorization: Basic YWxpY2U6b3Blbg==\r\n\r\n"), challenge);
    EXPECT_EQ(Exchange(authPort_, request + "Proxy-Authorization: Bearer x\r\n\r\n"), challenge);
    EXPECT_EQ(origin.Accepted(), 0u);
    // alice:open sesame
    EXPECT_EQ(Exchange(authPort_, request + "Proxy-Authorization: Basic YWxpY2U6b3BlbiBzZXNhbWU=\r\n\r\n"),
              kResponseSeenOnce);
    const std::string got = origin.Received();
    EXPECT_EQ(got.find("Proxy-Authorization"), std::string::npos) << got;
    EXPECT_EQ(got.find("YWxpY2U6"), std::string::npos) << got;
}

// The login is checked beside the loop with the client's reading held: a
// body that came with the head, far bigger than the buffers, waits whole
// for the answer, and a refused one reaches nobody. SOCKS5 logins on the
// same port go on meanwhile.
TEST_F(Http, ALoginCheckHoldsTheBodyThatCameWithTheHead) {
    Proxy both({"-P0", "-GO", "-HTTP", "-SOCKS5", "-AUTH" + users_});
    const uint16_t port = both.WaitListening();
    ASSERT_NE(port, 0);
    const std::string body = Stream(66).Take(64u << 10);
    const std::string challenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Type: text/plain\r\nContent-Length: 25\r\n"
        "Connection: close\r\nProxy-Authenticate: Basic realm=\"Vantrelo\"\r\n\r\nThe proxy needs a login.\n";
    struct Case {
        const char* what;
        std::string login;  // the Proxy-Authorization field, or none
        bool reaches;
    } cases[] = {
        {"the right login", "Proxy-Authorization: Basic YWxpY2U6b3BlbiBzZXNhbWU=\r\n", true},
        {"a wrong password", "Proxy-Authorization: Basic YWxpY2U6b3Blbg==\r\n", false},
        {"an unknown user", "Proxy-Authorization: Basic Ym9iOm9wZW4gc2VzYW1l\r\n", false},
        {"no login", "", false},
    };
    Server echo(Echo());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Origin origin(kResponse);
        const std::string p = std::to_string(origin.Port());
        Fd c = Connect(port);
        ASSERT_GE(c.Get(), 0);
        Fd s = Connect(port);
        ASSERT_GE(s.Get(), 0);
        // Head and body in one go: both are there before the check ends.
        std::thread sender([&] {
            SendAll(c.Get(), "POST http://127.0.0.1:" + p + "/up HTTP/1.1\r\n" + k.login +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        });
        // A SOCKS5 login and pair on the same port while that check runs.
        const std::string login = std::string("\x05\x01\x02\x01\x05" "alice\x0b" "open sesame", 22);
        const std::string request = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
                                    static_cast<char>(echo.Port() >> 8) + static_cast<char>(echo.Port() & 0xff);
        EXPECT_TRUE(SendAll(s.Get(), login + request));
        EXPECT_EQ(RecvExactly(s.Get(), 4), std::string("\x05\x02\x01\x00", 4));
        EXPECT_EQ(RecvExactly(s.Get(), 10).substr(0, 2), std::string("\x05\x00", 2));
        EXPECT_TRUE(SendAll(s.Get(), "ping"));
        EXPECT_EQ(RecvExactly(s.Get(), 4), "ping");

        const std::string answer = RecvToEnd(c.Get());
        sender.join();
        c.Reset();
        if (k.reaches) {
            EXPECT_EQ(answer, kResponseSeenOnce);
            const std::string got = origin.Received();
            EXPECT_TRUE(got == "POST /up HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nVia: 1.1 vantrelo\r\nConnection: close\r\n\r\n" +
                                   body)
                << got.size() << " bytes: " << got.substr(0, 200);
        } else {
            EXPECT_EQ(answer, challenge);
            EXPECT_EQ(origin.Accepted(), 0u);
        }
    }
}

// -DENY and the proxy's own listener answer 403 before anything is
// reached: literals in every family, names after their lookup, directly
// and through an upstream (where only numeric destinations are the
// proxy's to judge).
TEST_F(Http, DestinationsTheRulesRefuseGet403AndReachNobody) {
    Origin origin(kResponse);
    const std::string p = std::to_string(origin.Port());
    Proxy deny({"-P0", "-GO", "-HTTP", "-DENY127.0.0.1,::1"});
    Proxy upstream({"-P0", "-GO", "-SOCKS4A"});
    const uint16_t denyPort = deny.WaitListening(), up = upstream.WaitListening();
    ASSERT_NE(denyPort, 0);
    ASSERT_NE(up, 0);
    Proxy chained({"-P0", "-GO", "-ADDR0.0.0.0", "-HTTP", "-DENY127.0.0.1,::1", "-RH127.0.0.1", std::to_string(up)});
    const uint16_t chainedPort = chained.WaitListening();
    ASSERT_NE(chainedPort, 0);
    const std::string own = std::to_string(port_), chainedOwn = std::to_string(chainedPort);
    struct Case {
        const char* what;
        uint16_t proxy;
        std::string request;
        int status;
    } cases[] = {
        {"CONNECT to a denied address", denyPort, "CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\n\r\n", 403},
        {"GET to a denied address", denyPort, "GET http://127.0.0.1:" + p + "/ HTTP/1.1\r\n\r\n", 403},
        {"CONNECT to a denied IPv6 address", denyPort, "CONNECT [::1]:" + p + " HTTP/1.1\r\n\r\n", 403},
        {"GET to a mapped denied address", denyPort, "GET http://[::ffff:127.0.0.1]:" + p + "/ HTTP/1.1\r\n\r\n", 403},
        {"CONNECT to a name of denied addresses", denyPort, "CONNECT localhost:" + p + " HTTP/1.1\r\n\r\n", 403},
        {"GET to a name of denied addresses", denyPort, "GET http://localhost:" + p + "/ HTTP/1.1\r\n\r\n", 403},
        // Not denied, and nothing there: the rule is no blanket refusal.
        {"CONNECT to an address not denied", denyPort, "CONNECT 127.0.0.2:" + p + " HTTP/1.1\r\n\r\n", 502},
        {"CONNECT to the own port", port_, "CONNECT 127.0.0.1:" + own + " HTTP/1.1\r\n\r\n", 403},
        {"GET to the own port at another address", port_, "GET http://127.0.0.7:" + own + "/ HTTP/1.1\r\n\r\n", 403},
        {"CONNECT to the own port by name", port_, "CONNECT localhost:" + own + " HTTP/1.1\r\n\r\n", 403},
        {"chained: CONNECT to a denied address", chainedPort, "CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\n\r\n", 403},
        {"chained: GET to a denied address", chainedPort, "GET http://127.0.0.1:" + p + "/ HTTP/1.1\r\n\r\n", 403},
        {"chained: CONNECT to the own port", chainedPort, "CONNECT 127.0.0.1:" + chainedOwn + " HTTP/1.1\r\n\r\n", 403},
        {"chained: GET to the own port", chainedPort, "GET http://127.0.0.9:" + chainedOwn + "/ HTTP/1.1\r\n\r\n", 403},
    };
    const std::string forbidden =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 48\r\nConnection: close\r\n\r\n"
        "The proxy does not connect to that destination.\n";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string answer = Exchange(k.proxy, k.request);
        EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 " + std::to_string(k.status) + " ") << answer;
        if (k.status == 403) {
            EXPECT_EQ(answer, forbidden);
        }
    }
    EXPECT_EQ(origin.Accepted(), 0u);
    // The upstream itself is no destination: a name goes on to it.
    EXPECT_EQ(Exchange(chainedPort, "GET http://localhost:" + p + "/ HTTP/1.1\r\n\r\n"), kResponseSeen);
}

TEST_F(Http, HostileAndBrokenRequestsGetTheirAnswerAndACloseAndReachNobody) {
    std::atomic<int> reached{0};
    Server dest([&](int) { ++reached; });
    const std::string d = std::to_string(dest.Port());
    const std::string target = "http://127.0.0.1:" + d + "/";
    std::string flood;
    for (int i = 0; i < 101; ++i) flood += "X-F" + std::to_string(i) + ": v\r\n";
    const uint16_t closed = ClosedPort();
    struct Case {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"origin form", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + d + "\r\n\r\n", 400},
        {"garbage after the first byte", std::string("G\x01\x02\xff\r\n\r\n", 8), 400},
        {"not HTTP/1.x", "GET " + target + " HTTP/2.0\r\n\r\n", 400},
        {"Content-Length and Transfer-Encoding",
         "POST " + target + " HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"Transfer-Encoding and Content-Length",
         "POST " + target + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 400},
        {"two Content-Length", "POST " + target + " HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", 400},
        {"a coding other than chunked", "POST " + target + " HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"header flood", "GET " + target + " HTTP/1.1\r\n" + flood + "\r\n", 431},
        {"a line over 16 KiB", "GET " + target + std::string(16400, 'a') + " HTTP/1.1\r\n\r\n", 431},
        {"a field over 16 KiB", "GET " + target + " HTTP/1.1\r\nX-A: " + std::string(16400, 'a') + "\r\n\r\n", 431},
        {"two empty lines first", "\r\n\r\nGET " + target + " HTTP/1.1\r\n\r\n", 400},
        {"space before the colon", "GET " + target + " HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"https in absolute form", "GET https://127.0.0.1:" + d + "/ HTTP/1.1\r\n\r\n", 400},
        {"CONNECT without a port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", 400},
        {"the unspecified address", "CONNECT 0.0.0.0:" + d + " HTTP/1.1\r\n\r\n", 403},
        {"multicast", "GET http://224.0.0.1:" + d + "/ HTTP/1.1\r\n\r\n", 403},
        {"nothing listens", "CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n", 502},
        {"nothing listens, forwarded", "GET http://127.0.0.1:" + std::to_string(closed) + "/ HTTP/1.1\r\n\r\n", 502},
    };
    // The idle proxy's descriptors: every case's must be gone again after.
    const int fdsBefore = FdCountOf(open_.Pid());
    ASSERT_GT(fdsBefore, 0);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Fd c = Connect(port_);
        ASSERT_GE(c.Get(), 0);
        SendAll(c.Get(), k.request);
        const std::string answer = RecvToEnd(c.Get());
        ASSERT_EQ(answer.substr(0, 13), "HTTP/1.1 " + std::to_string(k.status) + " ") << answer;
        EXPECT_NE(answer.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
        size_t end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_NE(answer.find("Content-Length: " + std::to_string(answer.size() - end - 4) + "\r\n"), std::string::npos);
    }
    EXPECT_EQ(reached.load(), 0);
    EXPECT_TRUE(WaitUntil([&] { return FdCountOf(open_.Pid()) == fdsBefore; }, 10s))
        << FdCountOf(open_.Pid()) << " descriptors, " << fdsBefore << " before";
}

// A field that Connection names is dropped on the way as hop-by-hop: were
// it the body's framing, the origin would take the body for a request of
// its own (RFC 9110, 7.6.1 forbids the names).
TEST_F(Http, AConnectionFieldThatNamesTheFramingOrHostSmugglesNothing) {
    Origin origin(kResponse);
    const std::string p = std::to_string(origin.Port());
    const std::string post = "POST http://127.0.0.1:" + p + "/x HTTP/1.1\r\n";
    const std::string smuggled = "GET /SMUGGLED HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n";
    const std::string chunk = [&] {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", smuggled.size());
        return std::string(size) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
    }();
    struct Case {
        const char* what;
        std::string request;
    } cases[] = {
        {"Content-Length", post + "Connection: Content-Length\r\nContent-Length: " + std::to_string(smuggled.size()) +
                               "\r\n\r\n" + smuggled},
        {"Transfer-Encoding", post + "Transfer-Encoding: chunked\r\nConnection: keep-alive, transfer-encoding\r\n\r\n" +
                                  chunk},
        {"Host, in a second Connection field",
         "GET http://127.0.0.1:" + p + "/x HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nConnection: close\r\n"
         "Connection: HOST\r\n\r\n"},
        {"CONNECT and Host", "CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Host\r\n\r\n"},
    };
    const std::string badRequest =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 38\r\nConnection: close\r\n\r\n"
        "The proxy could not read the request.\n";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(Exchange(port_, k.request), badRequest);
    }
    EXPECT_EQ(origin.Accepted(), 0u) << origin.Received();
}

// A head is bounded as a whole, not only line by line: 32 KiB pass, one
// byte more gets 431, and a head of a hundred long fields is cut off there
// while it still comes.
TEST_F(Http, ARequestHeadOver32KiBGets431) {
    Origin origin(kResponse);
    const std::string p = std::to_string(origin.Port());
    const std::string line = "GET http://127.0.0.1:" + p + "/big HTTP/1.1\r\n";
    // line, three fields (no longer than 16 KiB each) and the empty line:
    // 32 KiB.
    const std::string first = "X-A: " + std::string(11000, 'a') + "\r\nX-B: " + std::string(11000, 'b') + "\r\n";
    const std::string value(32768 - line.size() - first.size() - 7 - 2 - 2, 'v');
    const std::string tooLarge =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: 51\r\n"
        "Connection: close\r\n\r\nThe request's head is larger than the proxy takes.\n";
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "X-W" + std::to_string(i) + ": " + std::string(16000, 'w') + "\r\n";
    struct Case {
        const char* what;
        std::string request;
    } cases[] = {
        {"one byte over", line + first + "X-Big: " + value + "v\r\n\r\n"},
        {"100 fields of 16000 bytes", line + wide + "\r\n"},
        {"100 fields of 16000 bytes, not ended", line + wide},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Fd c = Connect(port_);
        ASSERT_GE(c.Get(), 0);
        // The proxy answers while the head still comes, and its close may
        // refuse the rest.
        std::thread sender([&] { SendAll(c.Get(), k.request); });
        const std::string answer = RecvToEnd(c.Get());
        ::shutdown(c.Get(), SHUT_RDWR);
        sender.join();
        EXPECT_TRUE(answer == tooLarge) << answer.size() << " bytes: " << answer.substr(0, 200);
    }
    EXPECT_EQ(origin.Accepted(), 0u);
    EXPECT_EQ(Exchange(port_, line + first + "X-Big: " + value + "\r\n\r\n"), kResponseSeen);
    EXPECT_NE(origin.Received().find(first + "X-Big: " + value + "\r\n"), std::string::npos);
}

// An empty line may come ahead of a request (RFC 9112, 2.2); a client
// that sends one is answered like any other.
TEST_F(Http, AnEmptyLineAheadOfTheRequestIsIgnored) {
    for (const std::string empty : {"\r\n", "\n"}) {
        SCOPED_TRACE(empty == "\n" ? "LF" : "CRLF");
        Origin origin(kResponse);
        const std::string p = std::to_string(origin.Port());
        EXPECT_EQ(Exchange(port_, empty + "GET http://127.0.0.1:" + p + "/e HTTP/1.1\r\n\r\n"), kResponseSeen);
        EXPECT_EQ(origin.Received(), "GET /e HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                         "\r\nVia: 1.1 vantrelo\r\n\r\n");
    }
    Server echo(Echo(4));
    EXPECT_EQ(Exchange(port_, "\r\nCONNECT 127.0.0.1:" + std::to_string(echo.Port()) + " HTTP/1.1\r\n\r\nping"),
              "HTTP/1.1 200 Connection established\r\n\r\nping");
}

// A response that cannot go on to the client is replaced by a 502 that
// says why; an interim response before it has gone on already.
TEST_F(Http, ResponsesThatCannotGoOnGetA502ThatSaysWhy) {
    // With Content-Length, 100 fields: within that bound, 1.6 MB in all.
    std::string wide;
    for (int i = 0; i < 99; ++i) wide += "X-W" + std::to_string(i) + ": " + std::string(16000, 'w') + "\r\n";
    const std::string bad = "The destination sent a response the proxy could not read.\n";
    const std::string large = "The destination sent a response head that is too large.\n";
    const std::string upgrade = "The destination switched protocols without being asked to.\n";
    const std::string interim = "HTTP/1.1 100 Continue\r\nVia: 1.1 vantrelo\r\n\r\n";
    const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    struct Case {
        const char* what;
        std::string response;
        std::string before;  // what the client gets ahead of the 502
        std::string text;
    } cases[] = {
        {"not a status line", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "", bad},
        {"a bad field", "HTTP/1.1 200 OK\r\nX-A : b\r\nContent-Length: 0\r\n\r\n", "", bad},
        {"a head of 1.6 MB", "HTTP/1.1 200 OK\r\n" + wide + "Content-Length: 3\r\n\r\nabc", "", large},
        {"a 101 nobody asked for", switching + "\x81\x05hello", "", upgrade},
        {"a 101 after a 100", "HTTP/1.1 100 Continue\r\n\r\n" + switching + "\x81\x05hello", interim, upgrade},
        {"Connection names Transfer-Encoding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Transfer-Encoding\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "",
         bad},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Origin origin(k.response);
        const std::string answer =
            Exchange(port_, "GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/r HTTP/1.1\r\n\r\n");
        const std::string want = k.before + "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(k.text.size()) + "\r\nConnection: close\r\n\r\n" + k.text;
        // Nothing of the response after its head goes on either.
        EXPECT_TRUE(answer == want) << answer.size() << " bytes: " << answer.substr(0, 300);
    }
}

TEST_F(Http, SlowHeadersAreReadInAnyCut) {
    Origin origin(kResponse);
    const std::string request = "GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                                "/slow HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(3000, 'l') + "\r\n\r\n";
    Fd c = Connect(port_);
    ASSERT_GE(c.Get(), 0);
    int one = 1;
    ::setsockopt(c.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A byte at a time, bounded: the head arrives in thousands of pieces.
    for (size_t i = 0; i < request.size(); i += 7) {
        SendAll(c.Get(), request.substr(i, 7));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(RecvToEnd(c.Get()), kResponseSeen);
    c.Reset();
    EXPECT_NE(origin.Received().find("X-Long: " + std::string(3000, 'l') + "\r\n"), std::string::npos);
}

TEST_F(Http, IPv6DestinationsAndTheLog) {
    Origin origin(kResponse, true);
    const std::string p = std::to_string(origin.Port());
    EXPECT_EQ(Exchange(port_, "GET http://[::1]:" + p + "/six HTTP/1.1\r\n\r\n"), kResponseSeen);
    EXPECT_EQ(origin.Received(), "GET /six HTTP/1.1\r\nHost: [::1]:" + p +
                                     "\r\nVia: 1.1 vantrelo\r\n\r\n");
    EXPECT_TRUE(Logged(" to [::1]:" + p + " - **Connect**")) << Log();
    const std::string data = Stream(65).Take(4096);
    Server echo(Echo(data.size()), true);
    Fd c = Connect(port_);
    SendAll(c.Get(), "CONNECT [::1]:" + std::to_string(echo.Port()) + " HTTP/1.1\r\n\r\n" + data);
    EXPECT_EQ(RecvToEnd(c.Get()), "HTTP/1.1 200 Connection established\r\n\r\n" + data);
}

TEST_F(Http, SocksAndHttpShareThePort) {
    Server echo(Echo(3));
    Reply reply;
    Fd s = SocksConnect(port_, echo.Port(), &reply);
    ASSERT_EQ(reply, Granted());
    SendAll(s.Get(), "abc");
    EXPECT_EQ(RecvToEnd(s.Get()), "abc");
    // And without -HTTP a letter is no request at all.
    Proxy plain({"-P0", "-GO"});
    ASSERT_NE(plain.WaitListening(), 0);
    EXPECT_EQ(Exchange(plain.Port(), "GET http://127.0.0.1:" + std::to_string(echo.Port()) + "/ HTTP/1.1\r\n\r\n"),
              "");
}

// -RH: names go to the upstream unresolved, as SOCKS4a.
TEST_F(Http, ChainedThroughAnUpstreamNamesGoAsSocks4a) {
    Proxy upstream({"-P0", "-GO", "-SOCKS4A", "-LOG" + dir_.Path("upstream.log")});
    const uint16_t up = upstream.WaitListening();
    ASSERT_NE(up, 0);
    Proxy chained({"-P0", "-GO", "-HTTP", "-RH127.0.0.1", std::to_string(up)});
    const uint16_t front = chained.WaitListening();
    ASSERT_NE(front, 0);
    Origin origin(kResponse);
    const std::string p = std::to_string(origin.Port());
    EXPECT_EQ(Exchange(front, "GET http://localhost:" + p + "/up HTTP/1.1\r\n\r\n"), kResponseSeen);
    EXPECT_EQ(origin.Received(), "GET /up HTTP/1.1\r\nHost: localhost:" + p +
                                     "\r\nVia: 1.1 vantrelo\r\n\r\n");
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadAll(dir_.Path("upstream.log")).find(" to localhost:" + p + " (127.0.0.1) - **Connect**") != std::string::npos; },
        10s))
        << ReadAll(dir_.Path("upstream.log"));
    // An IPv6 destination cannot go through a SOCKS4 upstream.
    const std::string answer = Exchange(front, "CONNECT [::1]:" + p + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 502 ");
    EXPECT_NE(answer.find("\r\n\r\nThe upstream SOCKS4 server cannot carry an IPv6 address.\n"), std::string::npos)
        << answer;
}

// An origin that keeps its connections: each request (its head, then its
// body by Content-Length or up to the empty line after the last chunk) is
// kept in order, with the connection it came on, and answered with its
// path as the body (a HEAD with its length only); a request with "close" in its path is answered with
// Connection: close and its connection ends after it.
class KeptOrigin {
public:
    KeptOrigin() : server_([this](int fd) { Serve(fd); }) {}
    uint16_t Port() const { return server_.Port(); }
    size_t Accepted() const { return server_.Accepted(); }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port()) + path; }
    // Every request so far, as "<connection>:<request bytes>", once n came.
    std::vector<std::string> Requests(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, 20s, [&] { return requests_.size() >= n; });
        return requests_;
    }
    // Waits until n connections have ended.
    bool Ended(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, 20s, [&] { return ended_ >= n; });
    }

private:
    void Serve(int fd) {
        size_t conn;
        {
            std::lock_guard<std::mutex> lock(mu_);
            conn = next_++;
        }
        std::string got;
        char buf[16384];
        for (;;) {
            const size_t end = got.find("\r\n\r\n");
            size_t need = std::string::npos;
            if (end != std::string::npos) {
                const std::string head = got.substr(0, end + 4);
                const size_t cl = head.find("Content-Length: ");
                if (cl != std::string::npos) need = end + 4 + std::stoul(head.substr(cl + 16));
                else if (head.find("Transfer-Encoding: chunked") == std::string::npos) need = end + 4;
                else if (size_t last = got.find("\r\n\r\n", end + 4); last != std::string::npos) need = last + 4;
            }
            if (need != std::string::npos && got.size() >= need) {
                const std::string request = got.substr(0, need);
                got.erase(0, need);
                const std::string path = request.substr(request.find(' ') + 1, request.find(" HTTP/") - request.find(' ') - 1);
                // As an origin must, it also ends after a request that says close.
                const bool close = path.find("close") != std::string::npos ||
                                   request.substr(0, request.find("\r\n\r\n")).find("Connection: close") != std::string::npos;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    requests_.push_back(std::to_string(conn) + ":" + request);
                    cv_.notify_all();
                }
                SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
                                (close ? "\r\nConnection: close" : "") + "\r\n\r\n" +
                                (request.rfind("HEAD ", 0) == 0 ? "" : path));
                if (close) break;
                continue;
            }
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        ::shutdown(fd, SHUT_WR);
        std::lock_guard<std::mutex> lock(mu_);
        ++ended_;
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> requests_;
    size_t next_ = 0, ended_ = 0;
    Server server_;
};

// One response with a Content-Length body, read exactly: the connection
// must stay usable after it.
std::string RecvResponse(int fd, bool headOnly = false) {
    std::string head;
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
        const std::string c = RecvExactly(fd, 1);
        if (c.empty()) return head;
        head += c;
    }
    const size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos || headOnly) return head;
    return head + RecvExactly(fd, std::stoul(head.substr(cl + 16)));
}

std::string Seen(const std::string& path, const std::string& connection = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\nVia: 1.1 vantrelo\r\n" +
           (connection.empty() ? "" : "Connection: " + connection + "\r\n") + "\r\n" + path;
}

// Requests on one client connection, one at a time and all sent at once:
// bodies by length, chunked and none; each response comes whole and in
// order, and all of them go over one origin connection, each request with
// its own body and nothing of the next one's. The client then closes
// between requests: both connections end in order.
TEST_F(Http, AKeptConnectionCarriesRequestsInOrderOverOneOriginConnection) {
    for (const bool pipelined : {false, true}) {
        SCOPED_TRACE(pipelined ? "pipelined" : "one at a time");
        KeptOrigin origin;
        const std::string host = "127.0.0.1:" + std::to_string(origin.Port());
        const std::vector<std::pair<std::string, std::string>> exchanges = {
            {"GET " + origin.Url("/one") + " HTTP/1.1\r\n\r\n", "GET /one HTTP/1.1\r\nHost: " + host + "\r\nVia: 1.1 vantrelo\r\n\r\n"},
            {"POST " + origin.Url("/two") + " HTTP/1.1\r\nContent-Length: 9\r\n\r\nGET /x\r\n\r",
             "POST /two HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 9\r\nVia: 1.1 vantrelo\r\n\r\nGET /x\r\n\r"},
            {"PUT " + origin.Url("/three") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
             "PUT /three HTTP/1.1\r\nHost: " + host +
                 "\r\nTransfer-Encoding: chunked\r\nVia: 1.1 vantrelo\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"},
            {"HEAD " + origin.Url("/four") + " HTTP/1.1\r\n\r\n", "HEAD /four HTTP/1.1\r\nHost: " + host + "\r\nVia: 1.1 vantrelo\r\n\r\n"},
            {"GET " + origin.Url("/five") + " HTTP/1.1\r\n\r\n", "GET /five HTTP/1.1\r\nHost: " + host + "\r\nVia: 1.1 vantrelo\r\n\r\n"},
        };
        Fd c = Connect(port_);
        ASSERT_GE(c.Get(), 0);
        std::string all;
        for (const auto& e : exchanges) all += e.first;
        if (pipelined) {
            ASSERT_TRUE(SendAll(c.Get(), all));
        }
        for (const auto& e : exchanges) {
            if (!pipelined) {
                ASSERT_TRUE(SendAll(c.Get(), e.first));
            }
            const std::string path = e.second.substr(e.second.find(' ') + 1, e.second.find(" HTTP/") - e.second.find(' ') - 1);
            // The answer to a HEAD has a length and no body.
            const bool head = e.first.rfind("HEAD ", 0) == 0;
            const std::string seen = Seen(path);
            EXPECT_EQ(RecvResponse(c.Get(), head), head ? seen.substr(0, seen.size() - path.size()) : seen);
        }
        const auto got = origin.Requests(exchanges.size());
        ASSERT_EQ(got.size(), exchanges.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "0:" + exchanges[i].second);
        EXPECT_EQ(origin.Accepted(), 1u);
        c.Reset();
        EXPECT_TRUE(origin.Ended(1));
    }
    EXPECT_TRUE(Logged(" - **Closed by client**"));
    EXPECT_TRUE(Logged(" - GET /five HTTP/1.1\r\n"));
}

// Connection: close from the client or from the origin, and an HTTP/1.0
// client without keep-alive, end the connection after that response; an
// HTTP/1.0 client that asks for keep-alive is told it is kept.
TEST_F(Http, ACloseFromEitherSideEndsAKeptConnection) {
    const struct {
        const char* what;
        std::string second;  // %U: the origin's URL for the path
        std::string path, connection;
        bool ends;
    } cases[] = {
        {"the client says close", "GET %U/b HTTP/1.1\r\nConnection: close\r\n\r\n", "/b", "close", true},
        {"the origin says close", "GET %U/close HTTP/1.1\r\n\r\n", "/close", "close", true},
        {"HTTP/1.0", "GET %U/b HTTP/1.0\r\n\r\n", "/b", "close", true},
        {"HTTP/1.0 with keep-alive", "GET %U/b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "/b", "keep-alive", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        KeptOrigin origin;
        Fd c = Connect(port_);
        ASSERT_GE(c.Get(), 0);
        ASSERT_TRUE(SendAll(c.Get(), "GET " + origin.Url("/a") + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(RecvResponse(c.Get()), Seen("/a"));
        std::string second = k.second;
        second.replace(second.find("%U"), 2, origin.Url(""));
        ASSERT_TRUE(SendAll(c.Get(), second));
        std::string want = Seen(k.path, k.connection);
        // An HTTP/1.0 client's answer says which version came back.
        EXPECT_EQ(RecvResponse(c.Get()), want);
        if (k.ends) {
            EXPECT_TRUE(RecvEof(c.Get()));
            EXPECT_TRUE(origin.Ended(1));
        } else {
            ASSERT_TRUE(SendAll(c.Get(), "GET " + origin.Url("/c") + " HTTP/1.1\r\n\r\n"));
            EXPECT_EQ(RecvResponse(c.Get()), Seen("/c"));
        }
        EXPECT_EQ(origin.Accepted(), 1u);
    }
}

// The origin connection is kept for the same origin only: a request for
// another one ends the client's connection before anything of it went on,
// and the client's next connection takes it there.
TEST_F(Http, AnotherOriginsRequestEndsTheKeptConnection) {
    KeptOrigin a, b;
    Fd c = Connect(port_);
    ASSERT_GE(c.Get(), 0);
    ASSERT_TRUE(SendAll(c.Get(), "GET " + a.Url("/1") + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(RecvResponse(c.Get()), Seen("/1"));
    ASSERT_TRUE(SendAll(c.Get(), "GET " + b.Url("/2") + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(RecvToEnd(c.Get()), "");
    EXPECT_TRUE(a.Ended(1));
    EXPECT_EQ(b.Accepted(), 0u);
    Fd d = Connect(port_);
    ASSERT_GE(d.Get(), 0);
    ASSERT_TRUE(SendAll(d.Get(), "GET " + b.Url("/2") + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(RecvResponse(d.Get()), Seen("/2"));
    EXPECT_EQ(b.Accepted(), 1u);
}

// curl with several URLs on one command line reuses its connection to the
// proxy, and the proxy its connection to the origin.
TEST_F(Http, CurlReusesItsConnectionForSeveralUrls) {
    KeptOrigin origin;
    const ToolResult r = RunTool({"curl", "-sS", "-v", "--fail", "--max-time", "30", "--keepalive", "--noproxy", "",
                                  "-x", Via(port_), origin.Url("/a"), origin.Url("/b"), origin.Url("/c")},
                                 "", 60s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/a/b/c");
    size_t reused = 0;
    for (size_t at = r.err.find("Re-using existing connection"); at != std::string::npos;
         at = r.err.find("Re-using existing connection", at + 1))
        ++reused;
    EXPECT_EQ(reused, 2u) << r.err;
    EXPECT_EQ(origin.Accepted(), 1u);
    EXPECT_EQ(origin.Requests(3).size(), 3u);
}

// Between requests the client has the request time-out; then the pair
// closes as an idle one does.
TEST_F(Http, AKeptConnectionWithoutItsNextRequestClosesAfterTheRequestTimeOut) {
    Proxy quick({"-P0", "-GO", "-HTTP", "-REQTIMEOUT1", "-LOG" + dir_.Path("quick.log")});
    const uint16_t port = quick.WaitListening();
    ASSERT_NE(port, 0);
    KeptOrigin origin;
    Fd c = Connect(port);
    ASSERT_GE(c.Get(), 0);
    SetIoTimeout(c.Get(), 30s);
    ASSERT_TRUE(SendAll(c.Get(), "GET " + origin.Url("/a") + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(RecvResponse(c.Get()), Seen("/a"));
    EXPECT_TRUE(RecvEof(c.Get()));
    EXPECT_TRUE(origin.Ended(1));
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(dir_.Path("quick.log")).find(" - **Closed when idle**") != std::string::npos; }, 10s));
}

}  // namespace
}  // namespace e2e
