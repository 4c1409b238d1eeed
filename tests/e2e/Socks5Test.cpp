// SOCKS5 through the real program: real clients (curl, ncat, PySocks), a
// table of malformed handshakes that get the right answer or a close and
// never reach a destination, data sent ahead of the reply, the reply's
// bound address, logins, -ADDR, and chaining through SOCKS4 upstreams.
#include "e2e/Harness.h"
#include "support/Dante.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <tuple>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {
namespace {

// yescrypt of "open sesame", as mkpasswd makes it.
const char* kHash = "$y$j9T$lFkwAaZa.9orPqpnOB/Sl1$9CvicEdyFkqhkZBnyeKjCJCZX5moyfMl4/zN5nU4uq5";

// High byte first, as SOCKS carries a port: 4242 is 0x1092 and becomes the bytes 0x10, 0x92.
std::string Port16(uint16_t p) { return B({p >> 8, p & 0xff}); }
// Ten bytes: version, command, a reserved zero, address type 1, the four address bytes and the
// port. Command 1 is CONNECT, 2 BIND and 3 UDP ASSOCIATE. Cutting this string at 7 ends it inside
// the address.
std::string V4Request(uint16_t port, int command = 1) { return B({5, command, 0, 1, 127, 0, 0, 1}) + Port16(port); }
std::string NameRequest(const std::string& name, uint16_t port) {
    // Address type 3 carries a one-byte length before the name, so a name here can have at most
    // 255 bytes. An empty name gives a length of 0 and is followed at once by the port.
    return B({5, 1, 0, 3, static_cast<int>(name.size())}) + name + Port16(port);
}
std::string Login(const std::string& user, const std::string& password) {
    // The login message has a version of its own, 1, not 5. Both strings go with a length byte in
    // front, so alice with "open sesame" takes 1 + 1 + 5 + 1 + 11 = 19 bytes.
    return B({1, static_cast<int>(user.size())}) + user + B({static_cast<int>(password.size())}) + password;
}
// A failure reply: no bound address.
std::string Failure(int code) { return B({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }
// Handshake bytes are mostly control characters; comparing them as hex makes a failed expectation
// readable.
std::string HexOf(const std::string& s) { return Hex(Reply(s.begin(), s.end())); }

// A temporary directory with the login file, removed at the end.
class Files {
public:
    Files() {
        char tmpl[] = "/tmp/vantrelo-socks5-XXXXXX";
        // mkdtemp writes the chosen name into tmpl, which is why that is a local array and not a
        // literal. If it fails, dir_ stays empty, and the destructor then leaves rm alone.
        if (::mkdtemp(tmpl)) dir_ = tmpl;
        // A comment line and one account: alice, whose password is "open sesame".
        Write("users", std::string("# test users\nalice:") + kHash + "\n");
    }
    ~Files() {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // An existing file is replaced. The stream is a temporary that closes at the end of its
    // statement, so the text is in the file before the path goes to a caller that starts a proxy
    // on it.
    std::string Write(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ + "/" + name) << text;
        return dir_ + "/" + name;
    }
    // Only builds the path and creates nothing. Tests use this to name a file that must be
    // missing, and Path("") gives the directory itself.
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Every test gets its own directory and two fresh proxies, one open to all and one that asks for a
// login, so log lines and error output of one test can't be taken for another's.
class Socks5 : public ::testing::Test {
protected:
    void SetUp() override {
        // Both proxies are started with port 0, so the real port is known only once they report
        // that they listen. A 0 from the wait means that never happened, and the test stops there.
        port_ = open_.WaitListening();
        authPort_ = auth_.WaitListening();
        ASSERT_NE(port_, 0);
        ASSERT_NE(authPort_, 0);
    }
    static std::string Via(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

    // Must stay before the proxies: their arguments are built from its paths, and as members die
    // in reverse order the directory outlasts both processes.
    Files files_;
    // Only this proxy writes relay.log, so tests that look for log lines must go through port_,
    // not authPort_.
    Proxy open_{{"-P0", "-GO", "-SOCKS5", "-LOG" + files_.Path("relay.log")}};
    Proxy auth_{{"-P0", "-GO", "-SOCKS5", "-AUTH" + files_.Path("users")}};
    uint16_t port_ = 0, authPort_ = 0;
};

TEST_F(Socks5, RealClientsRelay) {
    auto body = std::make_shared<const std::string>(Stream(51).Take(1u << 20));
    Server http(HttpBody(body));
    const std::string hport = std::to_string(http.Port());
    const std::string data = Stream(52).Take(256u << 10);
    // ncat runs with --no-shutdown and so doesn't end its sending side when its input is used up.
    // The echo is given the exact size, so that it is the destination that finishes the exchange.
    Server echo(Echo(data.size()));
    const std::string eport = std::to_string(echo.Port());
    // One client run: input is fed to the program's standard input, and want is its exact standard
    // output. With curl's --socks5 the client resolves the name and sends an address; with
    // --socks5-hostname the proxy gets the name.
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string input, want;
    } cases[] = {
        {"curl --socks5", {"curl", "-sS", "--fail", "--max-time", "30", "--socks5", Via(port_), "http://127.0.0.1:" + hport + "/"}, "", *body},
        {"curl --socks5-hostname",
         {"curl", "-sS", "--fail", "--max-time", "30", "--socks5-hostname", Via(port_), "http://localhost:" + hport + "/"}, "", *body},
        {"curl --proxy-user",
         {"curl", "-sS", "--fail", "--max-time", "30", "--socks5-hostname", Via(authPort_), "--proxy-user", "alice:open sesame",
          "http://localhost:" + hport + "/"}, "", *body},
        {"ncat socks5", {"ncat", "--proxy", Via(port_), "--proxy-type", "socks5", "--no-shutdown", "127.0.0.1", eport}, data, data},
        {"ncat socks5 --proxy-auth",
         {"ncat", "--proxy", Via(authPort_), "--proxy-type", "socks5", "--proxy-auth", "alice:open sesame", "--no-shutdown",
          "127.0.0.1", eport}, data, data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult r = RunTool(c.argv, c.input, 60s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), c.want.size());
        // A plain comparison of truth keeps a mismatch from printing both texts, up to 1 MiB each;
        // the size check before it tells whether data was lost.
        EXPECT_TRUE(r.out == c.want);
    }
    // PySocks, both versions, against the proxy without logins.
    const std::string script =
        "import socks, sys\n"
        "for v, name in ((socks.SOCKS4, 'v4'), (socks.SOCKS5, 'v5'), (socks.SOCKS5, 'v5name')):\n"
        "    s = socks.socksocket()\n"
        "    s.settimeout(30)\n"
        "    s.set_proxy(v, '127.0.0.1', " + std::to_string(port_) + ", rdns=(name == 'v5name'))\n"
        "    s.connect(('localhost' if name == 'v5name' else '127.0.0.1', " + hport + "))\n"
        "    s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
        "    got = b''\n"
        "    while True:\n"
        "        b = s.recv(65536)\n"
        "        if not b: break\n"
        "        got += b\n"
        "    print(name, len(got) - got.find(b'\\r\\n\\r\\n') - 4)\n";
    // For each run the script prints the length of the body: everything received, less the
    // position of the blank line, less its 4 bytes. With the 1 MiB body each line must end in
    // 1048576. The run named v5name sets rdns, so the proxy gets "localhost" instead of an
    // address.
    ToolResult py = RunTool({"/usr/bin/python3", "-c", script}, "", 60s);
    EXPECT_EQ(py.status, 0) << py.err;
    const std::string n = std::to_string(body->size());
    EXPECT_EQ(py.out, "v4 " + n + "\nv5 " + n + "\nv5name " + n + "\n");

    // A wrong password fails with its code.
    ToolResult bad = RunTool({"curl", "-sS", "--max-time", "30", "--socks5", Via(authPort_), "--proxy-user", "alice:guess",
                              "http://127.0.0.1:" + hport + "/"}, "", 60s);
    // 97 is curl's exit code for a failed proxy handshake. A proxy that couldn't be reached would
    // give 7 and a time-out 28, so this proves that the refusal came from the handshake.
    EXPECT_EQ(bad.status, 97) << bad.err;
}

// Destinations on ::1, given as IPv6 literals, are reached over IPv6.
TEST_F(Socks5, RealClientsReachAnIPv6Destination) {
    auto body = std::make_shared<const std::string>(Stream(54).Take(256u << 10));
    // The second argument puts the server on ::1.
    Server http(HttpBody(body), true);
    const std::string hport = std::to_string(http.Port());
    const std::string data = Stream(55).Take(64u << 10);
    Server echo(Echo(data.size()), true);
    const std::string eport = std::to_string(echo.Port());
    ToolResult c = RunTool({"curl", "-sS", "--fail", "--max-time", "30", "--socks5", Via(port_), "http://[::1]:" + hport + "/"}, "", 60s);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(c.out == *body);
    ToolResult n = RunTool({"ncat", "--proxy", Via(port_), "--proxy-type", "socks5", "--no-shutdown", "::1", eport}, data, 60s);
    EXPECT_EQ(n.status, 0) << n.err;
    EXPECT_TRUE(n.out == data);
    const std::string script =
        "import socks\n"
        "s = socks.socksocket()\n"
        "s.settimeout(30)\n"
        "s.set_proxy(socks.SOCKS5, '127.0.0.1', " + std::to_string(port_) + ", rdns=False)\n"
        "s.connect(('::1', " + hport + "))\n"
        "s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
        "got = b''\n"
        "while True:\n"
        "    b = s.recv(65536)\n"
        "    if not b: break\n"
        "    got += b\n"
        "print(len(got) - got.find(b'\\r\\n\\r\\n') - 4)\n";
    ToolResult py = RunTool({"/usr/bin/python3", "-c", script}, "", 60s);
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, std::to_string(body->size()) + "\n");
    // One connection from curl and one from PySocks; ncat went to the echo server. A higher count
    // would mean that the proxy connects more than once for a request.
    EXPECT_EQ(http.Accepted(), 2u);
}

// The reply's bound address is the outbound socket's IPv6 one, and the log
// shows the destination as "[address]:port".
TEST_F(Socks5, IPv6DestinationRepliesAndLogsInItsOwnForm) {
    // The handler runs on a thread of the server, so the port it finds is handed over under this
    // lock. 0 stands for "not known yet".
    std::mutex mu;
    uint16_t peerPort = 0;
    Server echo(
        [&](int fd) {
            // Seen from the destination, the peer is the proxy's outbound socket, and its port is
            // the one the reply has to name.
            sockaddr_in6 peer{};
            socklen_t len = sizeof peer;
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
            {
                std::lock_guard<std::mutex> lock(mu);
                peerPort = ntohs(peer.sin6_port);
            }
            // Outside the locked block, so the test can read the port while the echo is still
            // waiting for data.
            Echo(4)(fd);
        },
        true);
    Fd s = Connect(port_);
    ASSERT_TRUE(s);
    // Fifteen zero bytes and a 1 are ::1 in network order.
    const std::string loop6 = std::string(15, '\0') + B({1});
    ASSERT_TRUE(SendAll(s.Get(), B({5, 1, 0}) + B({5, 1, 0, 4}) + loop6 + Port16(echo.Port()) + "ping"));
    // 2 bytes choose the method; the reply then takes 4 bytes of header, 16 of address and 2 of
    // port.
    std::string head = RecvExactly(s.Get(), 2 + 22);
    ASSERT_EQ(head.size(), 24u);
    EXPECT_EQ(HexOf(head.substr(0, 6)), HexOf(B({5, 0, 5, 0, 0, 4})));
    EXPECT_EQ(HexOf(head.substr(6, 16)), HexOf(loop6));
    EXPECT_EQ(RecvExactly(s.Get(), 4), "ping");
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mu);
            return peerPort != 0;
        },
        10s));
    {
        std::lock_guard<std::mutex> lock(mu);
        // The port follows the method answer, the header and the address: 2 + 4 + 16 = 22.
        EXPECT_EQ(HexOf(head.substr(22, 2)), HexOf(Port16(peerPort)));
    }
    const std::string connect = " to [::1]:" + std::to_string(echo.Port()) + " - **Connect**";
    // The log is written by another process, so the line may appear later than the data it
    // reports; hence the polling.
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(files_.Path("relay.log")).find(connect) != std::string::npos; }, 10s))
        << ReadAll(files_.Path("relay.log"));
}

// Headless Chromium with a SOCKS5 proxy: names go to the proxy, and
// loopback is not bypassed, so the page can only have come through it.
TEST_F(Socks5, ChromiumLoadsAPageThroughTheProxy) {
    const char* chromium = "/usr/bin/chromium";
    if (::access(chromium, X_OK) != 0) GTEST_SKIP() << "no " << chromium;
    // A page, not a download: HttpBody's octet stream would never be shown.
    Server http([](int fd) {
        // Read byte by byte up to the blank line that ends the request's header, at most 64 KiB. A
        // connection that ends before that gets no answer.
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
            std::string part = RecvExactly(fd, 1);
            if (part.empty()) return;
            req += part;
        }
        const std::string page = "<html><body><p>through vantrelo</p></body></html>";
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                        "\r\nConnection: close\r\n\r\n" + page);
    });
    // The browser's profile goes into the test's directory and is removed with it. --dump-dom
    // prints the page after it was loaded, which is what the check below searches.
    ToolResult r = RunTool({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--user-data-dir=" + files_.Path("chromium"), "--proxy-server=socks5://" + Via(port_),
                            "--proxy-bypass-list=<-loopback>", "--dump-dom",
                            "http://localhost:" + std::to_string(http.Port()) + "/"},
                           "", 90s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("<p>through vantrelo</p>"), std::string::npos) << r.out;
    // At least one, not exactly one: a browser may open more connections than the page needs.
    EXPECT_GE(http.Accepted(), 1u);
    // The search starts at the colon, so it doesn't depend on how the log writes the host in front
    // of the port.
    std::string connect = ":" + std::to_string(http.Port());
    connect += " (127.0.0.1) - **Connect**";
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(files_.Path("relay.log")).find(connect) != std::string::npos; }, 10s));
}

// What a client sends, how it ends its side, and the whole answer it must
// get before the proxy closes.
struct Exchange {
    const char* name;
    bool login;  // against the proxy with -AUTH
    std::string send;
    // Set for input that is cut short: the proxy must see the end of it. Without the half-close it
    // would have to go on waiting for the missing bytes.
    bool halfClose;
    // Empty when the proxy must close without sending a byte.
    std::string answer;
};

TEST_F(Socks5, MalformedHandshakesGetTheirAnswerAndACloseAndReachNobody) {
    // Counted from the server's threads, hence atomic. All cases share one destination, and the
    // counter is read after the last of them.
    std::atomic<int> reached{0};
    Server dest([&](int) { ++reached; });
    const uint16_t d = dest.Port();
    // The answers to the greeting: method 0, no login needed, and method 2, name and password.
    // Cases that get past the greeting begin their answer with one of these.
    const std::string granted5 = B({5, 0}), login5 = B({5, 2});
    // Failure codes used here: 1 general failure, 4 host unreachable, 7 command not supported, 8
    // address type not supported. Bind, for example, must get 5 0 and then 5 7 0 1 with six zeros,
    // 12 bytes in all. LoginCutShort sends 9 of the 19 login bytes, which ends after the first
    // letter of the password. Wrong logins are followed by a valid request, to show that it isn't
    // carried out.
    const Exchange cases[] = {
        {"WrongVersion", false, B({6, 1, 0, 0, 0, 0, 0, 0, 0}), false, ""},
        {"NoMethods", false, B({5, 0}), false, B({5, 0xff})},
        {"MethodListCutShort", false, B({5, 3, 0}), true, ""},
        {"OnlyTheLoginOffered", false, B({5, 1, 2}), false, B({5, 0xff})},
        {"NameOfZeroBytes", false, B({5, 1, 0}) + NameRequest("", d), false, granted5 + Failure(4)},
        {"UnknownAddressType", false, B({5, 1, 0}) + B({5, 1, 0, 9}), false, granted5 + Failure(8)},
        {"Bind", false, B({5, 1, 0}) + V4Request(d, 2), false, granted5 + Failure(7)},
        {"UdpAssociate", false, B({5, 1, 0}) + V4Request(d, 3), false, granted5 + Failure(7)},
        // Without -BIND and -UDP, what is wrong beyond the command is not looked at.
        {"BindToANameOfZeroBytes", false, B({5, 1, 0}) + B({5, 2, 0, 3, 0}) + Port16(d), false, granted5 + Failure(7)},
        {"UdpToANameOfZeroBytes", false, B({5, 1, 0}) + B({5, 3, 0, 3, 0}) + Port16(d), false, granted5 + Failure(7)},
        {"TruncatedRequest", false, B({5, 1, 0}) + V4Request(d).substr(0, 7), true, granted5},
        {"RequestOfVersionFour", false, B({5, 1, 0}) + B({4, 1, 0, 80, 127, 0, 0, 1, 0, 0}), false, granted5},
        {"ZeroAddress", false, B({5, 1, 0}) + B({5, 1, 0, 1, 0, 0, 0, 0}) + Port16(d), false, granted5 + Failure(1)},
        // IPv6 destinations connect, but not to the unspecified address or multicast.
        {"IPv6Unspecified", false, B({5, 1, 0}) + B({5, 1, 0, 4}) + std::string(16, '\0') + Port16(d), false,
         granted5 + Failure(1)},
        {"IPv6Multicast", false, B({5, 1, 0}) + B({5, 1, 0, 4, 0xff, 2}) + std::string(13, '\0') + B({1}) + Port16(d),
         false, granted5 + Failure(1)},
        {"NoLoginOffered", true, B({5, 1, 0}), false, B({5, 0xff})},
        {"WrongPassword", true, B({5, 1, 2}) + Login("alice", "open sesame!") + V4Request(d), false, login5 + B({1, 1})},
        {"UnknownUser", true, B({5, 1, 2}) + Login("bob", "open sesame") + V4Request(d), false, login5 + B({1, 1})},
        {"EmptyName", true, B({5, 1, 2}) + Login("", "") + V4Request(d), false, login5 + B({1, 1})},
        {"NameOf255Bytes", true, B({5, 1, 2}) + Login(std::string(255, 'a'), "open sesame"), false, login5 + B({1, 1})},
        {"LoginOfVersionFive", true, B({5, 1, 2}) + B({5, 5}) + "alice" + B({11}) + "open sesame", false, login5 + B({1, 1})},
        {"LoginCutShort", true, B({5, 1, 2}) + Login("alice", "open sesame").substr(0, 9), true, login5},
        {"VersionFourWithALogin", true, B({4, 1}) + Port16(d) + B({127, 0, 0, 1, 0}), false,
         B({0, 91}) + Port16(d) + B({127, 0, 0, 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fd s = Connect(c.login ? authPort_ : port_);
        ASSERT_TRUE(s);
        ASSERT_TRUE(SendAll(s.Get(), c.send));
        if (c.halfClose) ::shutdown(s.Get(), SHUT_WR);
        // Reads just the expected length, so extra bytes are left for the check of the end below,
        // which then fails.
        std::string got = RecvExactly(s.Get(), c.answer.size());
        EXPECT_EQ(HexOf(got), HexOf(c.answer));
        EXPECT_TRUE(RecvEnd(s.Get())) << "more than the answer, or no close";
    }
    // The right password still works on the same proxy.
    Fd ok = Connect(authPort_);
    // Runs after all the malformed cases, so it also shows that none of them left the proxy unable
    // to serve.
    ASSERT_TRUE(SendAll(ok.Get(), B({5, 1, 2}) + Login("alice", "open sesame") + V4Request(d)));
    // 2 bytes for the method, 2 for the login's result and 10 for the reply to the request.
    std::string got = RecvExactly(ok.Get(), 4 + 10);
    EXPECT_EQ(HexOf(got.substr(0, 5)), HexOf(login5 + B({1, 0}) + B({5})));
    // The -1 makes an answer that is too short fail here instead of reading past its end.
    EXPECT_EQ(got.size() > 5 ? got[5] : -1, 0);
    // The good login is the one connection that may count. Its handler can start after the reply
    // has arrived, so the count is waited for.
    EXPECT_TRUE(WaitUntil([&] { return reached.load() == 1; }, 10s));
    EXPECT_EQ(reached.load(), 1) << "a malformed handshake reached the destination";
    EXPECT_EQ(auth_.Out().size() >= 2 && auth_.Err().empty(), true);
    // Part of both the right password and the wrong one, so either would be found if an error line
    // quoted it. The check before doesn't stop the test, so this still runs when there are such
    // lines.
    for (const auto& l : auth_.Err()) EXPECT_EQ(l.find("sesame"), std::string::npos) << l;
}

TEST_F(Socks5, DataSentAheadIsKeptAndTheReplyNamesTheOutboundSocket) {
    std::mutex mu;
    uint16_t peerPort = 0;
    const std::string data = Stream(53).Take(64u << 10);
    Server echo([&](int fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        {
            std::lock_guard<std::mutex> lock(mu);
            peerPort = ntohs(peer.sin_port);
        }
        Echo(data.size())(fd);
    });
    Fd s = Connect(port_);
    ASSERT_TRUE(s);
    // Greeting, request and the first data in one segment; more follows
    // before the reply could have come.
    ASSERT_TRUE(SendAll(s.Get(), B({5, 1, 0}) + NameRequest("localhost", echo.Port()) + data.substr(0, 1000)));
    // 1000 bytes went along with the handshake and the other 64536 go here, all before the first
    // read. The proxy has to hold or leave waiting what comes before its outbound connection is
    // up.
    ASSERT_TRUE(SendAll(s.Get(), data.substr(1000)));
    std::string head = RecvExactly(s.Get(), 2 + 10);
    ASSERT_EQ(head.size(), 12u);
    // The request gave a name, but the reply carries address type 1: it names the proxy's own IPv4
    // socket, not what was asked for.
    EXPECT_EQ(HexOf(head.substr(0, 6)), HexOf(B({5, 0, 5, 0, 0, 1})));
    EXPECT_EQ(HexOf(head.substr(6, 4)), HexOf(B({127, 0, 0, 1})));
    // The destination's handler may not have run yet.
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mu);
            return peerPort != 0;
        },
        10s));
    {
        std::lock_guard<std::mutex> lock(mu);
        // With an IPv4 address the port starts at 2 + 4 + 4 = 10.
        EXPECT_EQ(HexOf(head.substr(10, 2)), HexOf(Port16(peerPort)));
    }
    std::string back = RecvExactly(s.Get(), data.size());
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    // The destination ends after its data, and the proxy must pass that end on. The same event
    // gives the "Close by server" line awaited below.
    EXPECT_TRUE(RecvEof(s.Get()));
    // The same log lines as for version 4.
    std::string connect = ":" + std::to_string(echo.Port());
    connect += " (127.0.0.1) - **Connect**";
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::string all = ReadAll(files_.Path("relay.log"));
            return all.find(connect) != std::string::npos && all.find("**Close by server**") != std::string::npos;
        },
        10s));
}

// The login is checked beside the loop: what the client sends meanwhile,
// far more than a read buffer, waits for the check instead of overflowing.
TEST_F(Socks5, DataSentAheadOfALoginsAnswerIsKept) {
    const std::string data = Stream(54).Take(64u << 10);
    Server echo(Echo(data.size()));
    Fd s = Connect(authPort_);
    ASSERT_TRUE(s);
    ASSERT_TRUE(SendAll(s.Get(), B({5, 1, 2}) + Login("alice", "open sesame") + V4Request(echo.Port()) +
                                     data.substr(0, 8000)));
    // Sent from a second thread because the echo starts coming back while data is still going out.
    // If one thread sent everything before it read, full buffers in both directions could leave
    // both sides stuck.
    std::thread more([&] { SendAll(s.Get(), data.substr(8000)); });
    std::string head = RecvExactly(s.Get(), 2 + 2 + 10);
    std::string back = head.size() == 14 ? RecvExactly(s.Get(), data.size()) : std::string();
    // Joined before the first ASSERT: that returns from the function when it fails, and destroying
    // a thread that was not joined ends the whole test program.
    more.join();
    ASSERT_EQ(head.size(), 14u);
    EXPECT_EQ(HexOf(head.substr(0, 5)), HexOf(B({5, 2, 1, 0, 5})));
    EXPECT_EQ(head[5], 0);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    // Even if the data arrives whole, any line on the error output fails the test.
    for (const auto& l : auth_.Err()) ADD_FAILURE() << l;
}

TEST(Socks5Switches, WithoutTheSwitchVersionFiveIsClosedUnanswered) {
    Server dest([](int) {});
    Proxy proxy({"-P0", "-GO"});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Fd s = Connect(port);
    ASSERT_TRUE(SendAll(s.Get(), B({5, 1, 0}) + V4Request(dest.Port())));
    // The greeting and a valid request were both sent, yet not even the method answer may come
    // back.
    EXPECT_TRUE(RecvEnd(s.Get()));
    EXPECT_EQ(dest.Accepted(), 0u);
}

TEST(Socks5Switches, BadLoginFilesKeepTheServerFromListening) {
    Files files;
    struct Case {
        std::string file;
        std::string message;
    } cases[] = {
        {files.Write("bad", std::string("alice:") + kHash + "\nbob secret\n"), files.Path("bad") + ", line 2: not a line of the form name:hash"},
        {files.Write("plain", "alice:open sesame\n"), files.Path("plain") + ", line 1: the hash is not in a form crypt(3) knows"},
        {files.Path("missing"), "Cannot read the login file " + files.Path("missing") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Proxy proxy({"-P0", "-GO", "-SOCKS5", "-AUTH" + c.file});
        // Exit code 1 is for a start that fails on the file's contents or absence; errors in the
        // switches themselves give 2, as the next test checks.
        EXPECT_EQ(proxy.Wait(20s), 1);
        auto err = proxy.Err();
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err[0], c.message);
        for (const auto& l : proxy.Out()) EXPECT_EQ(l.find("Listening"), std::string::npos) << l;
    }
}

TEST(Socks5Switches, BadAddressIsAUsageErrorAndAnAddressListensThereOnly) {
    // A name, a shortened IPv4 form, nothing at all, brackets and a zone are all refused as
    // addresses. The last two are -AUTH without a file and -AUTH with a file but without -SOCKS5.
    for (const char* bad : {"-ADDRlocalhost", "-ADDR127.1", "-ADDR", "-ADDR[::1]", "-ADDR::1%lo", "-AUTH", "-AUTHusers"}) {
        SCOPED_TRACE(bad);
        // -SOCKS5 only with the logins: -AUTH alone is an error of its own.
        std::vector<std::string> argv = {VANTRELO_EXE, "-NOGUI", "-P0", "-GO", bad};
        if (std::string(bad) != "-AUTHusers") argv.push_back("-SOCKS5");
        ToolResult r = RunTool(argv, "", 20s);
        EXPECT_EQ(r.status, 2) << r.err;
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the text begins with "Error: ".
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    }
    Server echo(Echo());
    Proxy proxy({"-P0", "-GO", "-ADDR127.0.0.1"});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Reply reply;
    Fd s = SocksConnect(port, echo.Port(), &reply);
    EXPECT_EQ(Hex(reply), Hex(Granted()));
    // Another loopback address finds nobody listening.
    Fd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    EXPECT_NE(::connect(other.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// The IPv6 counterpart of Connect, to ::1. A failed connect gives an empty Fd, which callers test
// before use.
Fd Connect6(uint16_t port) {
    Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    SetIoTimeout(fd.Get(), kIoTimeout);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
    return fd;
}

// One version 5 CONNECT to 127.0.0.1:dest over fd; true when granted.
bool Socks5Connect(int fd, uint16_t dest) {
    // Greeting and request go out together, so this suits only a proxy that asks for no login. The
    // 12 bytes are 2 for the method and 10 for a reply with an IPv4 address; the address itself is
    // not checked.
    if (!SendAll(fd, B({5, 1, 0}) + V4Request(dest))) return false;
    std::string got = RecvExactly(fd, 12);
    return got.size() == 12 && got[0] == 5 && got[1] == 0 && got[2] == 5 && got[3] == 0;
}

std::string LocalEndpoint(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    char buf[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (ss.ss_family == AF_INET6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
        port = ntohs(s6->sin6_port);
        return "[" + std::string(buf) + "]:" + std::to_string(port);
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(s4->sin_port));
}

// With -ADDR:: an IPv4 client and an IPv6 client both relay; the log shows
// the first as dotted IPv4 (not mapped) and the second in brackets, and
// ok_hosts.txt matches each by its own form.
TEST(Socks5DualStack, BothFamiliesRelayAndShowTheirOwnForm) {
    Files files;
    Server echo(Echo());
    struct Case {
        const char* hosts;
        bool v4, v6;  // admitted
    } cases[] = {
        {"*\n", true, true},
        {"::1\n", false, true},
        {"127.0.0.1\n", true, false},
        {"127\n::2\n", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hosts);
        files.Write("ok_hosts.txt", c.hosts);
        const std::string log = files.Path("dual.log");
        // The log of the case before must not satisfy the search of this one.
        std::remove(log.c_str());
        // Run through env so that the proxy's working directory is the one that holds
        // ok_hosts.txt.
        Proxy proxy({"-P0", "-GO", "-SOCKS5", "-ADDR::", "-RES", "-LOG" + log},
                    {"env", "--chdir=" + files.Path("")});
        uint16_t port = proxy.WaitListening();
        ASSERT_NE(port, 0);
        Fd four = Connect(port);
        Fd six = Connect6(port);
        // Both connects must succeed even for a client that isn't admitted: the proxy turns it
        // away after the connection is made, by closing it.
        ASSERT_TRUE(four);
        ASSERT_TRUE(six);
        const std::string e4 = LocalEndpoint(four.Get()), e6 = LocalEndpoint(six.Get());
        EXPECT_EQ(e6.rfind("[::1]:", 0), 0u);
        for (auto [fd, admitted, what] : {std::tuple{four.Get(), c.v4, "IPv4"}, std::tuple{six.Get(), c.v6, "IPv6"}}) {
            SCOPED_TRACE(what);
            if (!admitted) {
                // The result is ignored, since the proxy may have closed the connection already;
                // what counts is that no answer comes.
                SendAll(fd, B({5, 1, 0}));
                EXPECT_TRUE(RecvEnd(fd));
                continue;
            }
            ASSERT_TRUE(Socks5Connect(fd, echo.Port()));
            ASSERT_TRUE(SendAll(fd, std::string("ping")));
            EXPECT_EQ(RecvExactly(fd, 4), "ping");
        }
        const std::string dest = "127.0.0.1:" + std::to_string(echo.Port());
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::string all = ReadAll(log);
                // A client that was not admitted has no Connect line, so its half of the condition
                // counts as met.
                return (!c.v4 || all.find(e4 + " to " + dest + " - **Connect**") != std::string::npos) &&
                       (!c.v6 || all.find(e6 + " to " + dest + " - **Connect**") != std::string::npos);
            },
            10s))
            << ReadAll(log);
        // ::ffff: starts an IPv4 address mapped into IPv6, the form in which a dual-stack socket
        // reports IPv4 clients.
        EXPECT_EQ(ReadAll(log).find("::ffff:"), std::string::npos);
    }
}

TEST(Socks5DualStack, IPv6OnlyTakesNoIPv4Client) {
    Server echo(Echo());
    Proxy proxy({"-P0", "-GO", "-ADDR::1"});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Fd six = Connect6(port);
    ASSERT_TRUE(six);
    // The proxy runs without -SOCKS5 here, so the request is one of version 4.
    ASSERT_TRUE(SendAll(six.Get(), Request(echo.Port())));
    EXPECT_EQ(HexOf(RecvExactly(six.Get(), 8)), Hex(Granted()));
    // Nothing takes IPv4 connections on that port: the listener holds only
    // IPv6. (The range of free ports is wide; no other listener of this
    // test has the number.)
    EXPECT_FALSE(Connect(port)) << "an IPv4 client reached an IPv6-only listener";
    EXPECT_EQ(errno, ECONNREFUSED);
}

// Chaining: a scripted SOCKS4 upstream records what it is asked; it keeps
// silent for one port and refuses another.
constexpr uint16_t kSilent = 1002;
// Nothing listens on these two ports for the test. They are only marks in the request that tell
// the upstream how to behave: 1001 is 0x03E9 and 1002 is 0x03EA.
constexpr uint16_t kRefuse = 1001;

// The proxy under test reaches destinations only through the upstream, so requests_ shows exactly
// what it passed on, and the upstream plays the destination too by echoing after it grants.
class Socks5Chained : public ::testing::Test {
protected:
    Socks5Chained()
        : upstream_([this](int fd) {
              // 8 fixed bytes and the zero that ends an empty user name. An address of the form
              // 0.0.0.x with x not zero marks SOCKS4a.
              std::string req = RecvExactly(fd, 9);
              // SOCKS4a: the name follows, up to its zero.
              bool is4a = req.size() == 9 && req[4] == 0 && req[5] == 0 && req[6] == 0 && req[7] != 0;
              // The bound stops the loop if the zero that ends the name never comes.
              while (is4a && req.size() < 9 + 256) {
                  std::string b = RecvExactly(fd, 1);
                  if (b.empty()) break;
                  req += b;
                  if (b[0] == 0) break;
              }
              {
                  // Recorded before any answer is sent, so a test that has its reply can rely on
                  // finding the request.
                  std::lock_guard<std::mutex> lock(mu_);
                  requests_.push_back(req);
              }
              if (req.size() < 9) return;
              // The zero is added by hand because a string made from the literal leaves it out,
              // while the request holds it.
              if (is4a && req.substr(9) != std::string("localhost") + '\0') {
                  SendAll(fd, Refused().data(), 8);
                  return;
              }
              // Both sides are compared as char. On platforms where char is signed the byte 0xEA
              // reads as -22 and would never equal the int 234.
              if (req[2] == char(kSilent >> 8) && req[3] == char(kSilent & 0xff)) {
                  SetIoTimeout(fd, 90s);  // longer than the proxy's handshake deadline
                  // Waits here without a word until the proxy gives up and closes its side.
                  RecvEof(fd);
                  return;
              }
              if (req[2] == char(kRefuse >> 8) && req[3] == char(kRefuse & 0xff)) {
                  SendAll(fd, Refused().data(), 8);
                  return;
              }
              if (SendAll(fd, Granted().data(), 8)) Echo()(fd);
          }),
          proxy_({"-P0", "-GO", "-SOCKS5", "-RH127.0.0.1", std::to_string(upstream_.Port())}) {}
    void SetUp() override {
        port_ = proxy_.WaitListening();
        ASSERT_NE(port_, 0);
    }
    // Returns a copy taken under the lock, so the caller can go through it while handlers add
    // more.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    // The order matters: the upstream's handler uses the lock and the list, and the proxy needs
    // the upstream's port. Destruction runs the other way, so the list is still there while
    // handlers finish.
    std::mutex mu_;
    std::vector<std::string> requests_;
    Server upstream_;
    Proxy proxy_;
    uint16_t port_ = 0;
};

TEST_F(Socks5Chained, NameGoesToTheUpstreamAndIPv6GetsEight) {
    Fd s = Connect(port_);
    ASSERT_TRUE(SendAll(s.Get(), B({5, 1, 0}) + NameRequest("localhost", 4242) + "ping"));
    std::string head = RecvExactly(s.Get(), 12);
    EXPECT_EQ(HexOf(head.substr(0, 4)), HexOf(B({5, 0, 5, 0})));
    EXPECT_EQ(RecvExactly(s.Get(), 4), "ping");
    // The name goes on unresolved, as SOCKS4a.
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(HexOf(reqs[0]), HexOf(B({4, 1, 0x10, 0x92, 0, 0, 0, 1, 0}) + "localhost" + B({0})));

    Fd six = Connect(port_);
    ASSERT_TRUE(SendAll(six.Get(), B({5, 1, 0}) + B({5, 1, 0, 4}) + std::string(15, '\0') + B({1}) + Port16(4242)));
    // SOCKS4 has no room for an IPv6 address, so the proxy answers 8 itself. The count of requests
    // stays at 1 because the upstream is not asked.
    EXPECT_EQ(HexOf(RecvExactly(six.Get(), 12)), HexOf(B({5, 0}) + Failure(8)));
    EXPECT_TRUE(RecvEnd(six.Get()));
    EXPECT_EQ(Requests().size(), 1u);

    // A name the upstream refuses is a general failure.
    Fd none = Connect(port_);
    ASSERT_TRUE(SendAll(none.Get(), B({5, 1, 0}) + NameRequest("no-such-host.invalid", 4242)));
    EXPECT_EQ(HexOf(RecvExactly(none.Get(), 12)), HexOf(B({5, 0}) + Failure(1)));
    EXPECT_TRUE(RecvEnd(none.Get()));
    // An ASSERT, because the next line reads the second entry.
    ASSERT_EQ(Requests().size(), 2u);
    EXPECT_EQ(HexOf(Requests()[1]), HexOf(B({4, 1, 0x10, 0x92, 0, 0, 0, 1, 0}) + "no-such-host.invalid" + B({0})));
}

// Without an upstream the proxy looks the name up itself, beside the loop.
TEST_F(Socks5, NameThatDoesNotResolveGetsFour) {
    Fd s = Connect(port_);
    ASSERT_TRUE(SendAll(s.Get(), B({5, 1, 0}) + NameRequest("no-such-host.invalid", 4242)));
    // .invalid is reserved and never resolves. The same name gives 1 with an upstream, where the
    // proxy learns only that it was refused, but 4 here, where its own lookup fails.
    EXPECT_EQ(HexOf(RecvExactly(s.Get(), 12)), HexOf(B({5, 0}) + Failure(4)));
    EXPECT_TRUE(RecvEnd(s.Get()));
}

// An upstream that refuses is a general failure; one that keeps silent
// past the handshake's deadline is a time-out.
TEST_F(Socks5Chained, UpstreamRefusalIsOneAndSilenceIsSix) {
    Fd refused = Connect(port_);
    ASSERT_TRUE(SendAll(refused.Get(), B({5, 1, 0}) + V4Request(kRefuse)));
    EXPECT_EQ(HexOf(RecvExactly(refused.Get(), 12)), HexOf(B({5, 0}) + Failure(1)));
    EXPECT_TRUE(RecvEnd(refused.Get()));
    Fd silent = Connect(port_);
    // The client must outwait the proxy, or its own read would give up before the answer comes.
    // The times are nested: 30 s in the proxy, 60 s here, 90 s in the upstream.
    SetIoTimeout(silent.Get(), 60s);  // the proxy's deadline is 30 s
    ASSERT_TRUE(SendAll(silent.Get(), B({5, 1, 0}) + V4Request(kSilent)));
    EXPECT_EQ(HexOf(RecvExactly(silent.Get(), 12)), HexOf(B({5, 0}) + Failure(6)));
    EXPECT_TRUE(RecvEnd(silent.Get()));
}

TEST(Socks5Dante, IPv4DestinationThroughDante) {
    testsupport::Dante dante;
    // Start returns the reason why it could not run, or an empty string on success; without a
    // Dante server the test is skipped, not failed.
    if (std::string why = dante.Start(); !why.empty()) GTEST_SKIP() << why;
    const std::string data = Stream(54).Take(128u << 10);
    Server echo(Echo(data.size()));
    // The proxy speaks SOCKS5 to ncat while Dante serves as its upstream, so the request is
    // translated between the two by the proxy.
    Proxy proxy({"-P0", "-GO", "-SOCKS5", "-RH127.0.0.1", std::to_string(dante.Port())});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    ToolResult r = RunTool({"ncat", "--proxy", "127.0.0.1:" + std::to_string(port), "--proxy-type", "socks5",
                            "--no-shutdown", "127.0.0.1", std::to_string(echo.Port())},
                           data, 60s);
    EXPECT_EQ(r.status, 0) << r.err;
    // Dante's log is added to the message, as data can be lost on either side of it.
    EXPECT_EQ(r.out.size(), data.size()) << dante.Log();
    EXPECT_TRUE(r.out == data);
}

}  // namespace
}  // namespace e2e
