// The access log of the real program: one JSON line per ended pair and per
// refusal, each read back by python3's json module, the metrics' labels
// beside it, and the file reopened on SIGHUP; on one loop and on two.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {
namespace {

// Runs the real proxy as a child process, drives clients through it and compares its JSON access
// log and its metrics with what those clients did. A test lays out files in a TempDir, starts the
// proxy with the fixture's switches, and ends pairs or provokes refusals. AwaitLines then polls
// the log until enough lines are there and hands the text to Parse, whose Fields are read through
// Text for strings and Num for numbers. ExpectSeries polls the metrics in the same way, since both
// log and counts may lag behind what a client sees.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vantrelo-access-XXXXXX";
        // mkdtemp writes the final name into its argument, so tmpl has to be a writable array. On
        // failure dir_ stays empty, which the destructor checks.
        if (::mkdtemp(tmpl)) dir_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing, which a
        // destructor must not do.
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Write(const std::string& name, const std::string& text) const {
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before the path is handed to a proxy.
        std::ofstream(Path(name)) << text;
        return Path(name);
    }

private:
    std::string dir_;
};

// One line as python3's json module read it: every field as text, the
// strings as the hex of their UTF-8.
using Fields = std::map<std::string, std::string>;

// Each line parsed by python3; a line that is not a JSON object fails the
// test. The keys a line must have are checked there too.
std::vector<Fields> Parse(const std::string& text) {
    // Strings are printed as hex so that a tab, newline or '=' inside a value cannot break the
    // tab-separated key=value output. Numbers are printed as they are. The strict UTF-8 decode, a
    // JSON error or a missing key ends the script with a nonzero status.
    static const char* kScript = R"(
import json, sys
need = {"start", "end", "kind", "protocol", "client", "user", "host", "port", "connected", "route",
        "sent", "received", "how"}
for line in sys.stdin.buffer.read().decode("utf-8").splitlines():
    o = json.loads(line)
    missing = need - set(o)
    if missing:
        sys.exit("missing %s in %s" % (sorted(missing), line))
    print("\t".join("%s=%s" % (k, v.encode("utf-8").hex() if isinstance(v, str) else v) for k, v in o.items()))
)";
    ToolResult r = RunTool({"python3", "-c", kScript}, text, 30s);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. After
    // a failure the lines printed so far are still returned, so callers check the count before
    // indexing.
    EXPECT_EQ(r.status, 0) << r.err << text;
    std::vector<Fields> lines;
    std::istringstream in(r.out);
    std::string line, field;
    while (std::getline(in, line)) {
        Fields f;
        std::istringstream fs(line);
        while (std::getline(fs, field, '\t')) {
            const size_t eq = field.find('=');
            f[field.substr(0, eq)] = field.substr(eq + 1);
        }
        lines.push_back(std::move(f));
    }
    return lines;
}

// The field of a string, back as text.
std::string Text(const Fields& f, const std::string& key) {
    auto it = f.find(key);
    if (it == f.end()) return "<none>";
    std::string s;
    // Two hex digits make one byte: "746370" gives 0x74, 0x63, 0x70, which is "tcp". Only string
    // fields are hex, so numbers must be read with Num.
    for (size_t i = 0; i + 1 < it->second.size(); i += 2) s += static_cast<char>(std::stoi(it->second.substr(i, 2), nullptr, 16));
    return s;
}
std::string Num(const Fields& f, const std::string& key) {
    auto it = f.find(key);
    return it == f.end() ? "<none>" : it->second;
}

// Waits for at least n lines in the file; its lines then.
std::vector<Fields> AwaitLines(const std::string& path, size_t n) {
    // Declared outside the lambda so that the last text read is parsed even when the wait times
    // out; the caller's check of the count then fails.
    std::string text;
    WaitUntil(
        [&] {
            text = ReadAll(path);
            // Counts newlines rather than text, so a last line that is only half written does not
            // count towards n.
            return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n;
        },
        10s);
    return Parse(text);
}

// The value of one series in a scrape, or -1.
double Value(const std::string& text, const std::string& series) {
    std::istringstream in(text);
    std::string line;
    // The character after the name must be a space, so a series is not mistaken for a longer one
    // that starts the same way. The labels have to match as text, in the same order.
    while (std::getline(in, line))
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
            return std::stod(line.substr(series.size() + 1));
    // Since -1 stands for an absent series, a wanted value of 0 means that the series must be
    // present in the scrape and read 0.
    return -1;
}

// Scrapes until every series has its value (the workers' counts come
// through their reports); then each is checked on the last scrape.
void ExpectSeries(uint16_t mport, const std::vector<std::pair<std::string, double>>& want) {
    std::string text;
    WaitUntil(
        [&] {
            text = HttpBodyOf(HttpGet(mport, "/metrics"));
            for (const auto& [series, value] : want)
                if (Value(text, series) != value) return false;
            return true;
        },
        10s);
    for (const auto& [series, value] : want) EXPECT_EQ(Value(text, series), value) << series << "\n" << text;
}

// The two sizes differ so that swapped directions in a log line would show.
constexpr size_t kUp = 100000;
constexpr size_t kDown = 250000;

// A pair of known sizes each way: kUp to the server, kDown back, then the
// server closes.
void KnownPair(uint16_t proxyPort, uint16_t serverPort) {
    // An ASSERT that fails here returns from this helper only; the calling test goes on and fails
    // on its own checks of the log.
    Reply reply;
    Fd pair = SocksConnect(proxyPort, serverPort, &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    ASSERT_TRUE(SendAll(pair.Get(), std::string(kUp, 'u')));
    EXPECT_EQ(RecvExactly(pair.Get(), kDown).size(), kDown);
    EXPECT_TRUE(RecvEof(pair.Get()));
}

std::function<void(int)> Asymmetric() {
    return [](int fd) {
        // Takes in all kUp bytes before answering, so the upward count is complete before the pair
        // can end.
        if (RecvExactly(fd, kUp).size() != kUp) return;
        SendAll(fd, std::string(kDown, 'd'));
    };
}

// One way to run the whole suite: name becomes the suffix of the test's name, so it may hold only
// letters, digits and underscores, and switches are added to every proxy the fixture's Switches
// describes.
struct Mode {
    std::string name;
    std::vector<std::string> switches;
};
// GoogleTest finds this by argument lookup and shows the name in its messages in place of the raw
// bytes of the struct.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class AccessLog : public ::testing::TestWithParam<Mode> {
protected:
    // Puts the common switches first, then the mode's, then the test's own. An empty log means the
    // fixture's log_.
    std::vector<std::string> Switches(std::vector<std::string> more, const std::string& log = "") const {
        std::vector<std::string> s = {"-P0", "-GO", "-ACCESSLOG" + (log.empty() ? log_ : log)};
        s.insert(s.end(), GetParam().switches.begin(), GetParam().switches.end());
        s.insert(s.end(), more.begin(), more.end());
        return s;
    }
    TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialised in the order of
    // declaration. The folder outlives the proxy, which is a local of the test body.
    const std::string log_ = dir_.Path("access.log");
};

TEST_P(AccessLog, OneLinePerPairWithItsBytesAndTheFileReopensOnSighup) {
    const std::string rules = dir_.Write("rules", "route any direct\n");
    Proxy proxy(Switches({"-RULES" + rules}));
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Server server(Asymmetric());
    KnownPair(port, server.Port());
    auto lines = AwaitLines(log_, 1);
    ASSERT_EQ(lines.size(), 1u);
    const Fields& f = lines[0];
    EXPECT_EQ(Num(f, "sent"), std::to_string(kUp));
    EXPECT_EQ(Num(f, "received"), std::to_string(kDown));
    EXPECT_EQ(Text(f, "how"), "closed");
    EXPECT_EQ(Text(f, "kind"), "tcp");
    EXPECT_EQ(Text(f, "protocol"), "socks4");
    EXPECT_EQ(Text(f, "host"), "127.0.0.1");
    EXPECT_EQ(Num(f, "port"), std::to_string(server.Port()));
    EXPECT_EQ(Text(f, "connected"), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(Text(f, "route"), "direct");
    // rfind with position 0 is a test for a prefix; the client's port is picked by the system and
    // cannot be known here.
    EXPECT_EQ(Text(f, "client").rfind("127.0.0.1:", 0), 0u) << Text(f, "client");
    EXPECT_EQ(f.count("reason"), 0u);
    const std::string start = Text(f, "start"), end = Text(f, "end");
    EXPECT_EQ(start.size(), 24u) << start;  // 2027-01-03T22:43:48.123Z
    EXPECT_EQ(start.back(), 'Z');
    // Comparing as text gives the order in time because both stamps have the same fixed width,
    // largest unit first.
    EXPECT_LE(start, end);

    // Rotated away: SIGHUP opens the name again, the next line goes there.
    ASSERT_EQ(std::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
    ASSERT_EQ(::kill(proxy.Pid(), SIGHUP), 0);
    // The rules are printed again in the same reload, before the reopen.
    auto printed = [&] {
        // Copied once, so that begin and end belong to the same container while the proxy may
        // still be printing.
        const auto out = proxy.Out();
        return std::count(out.begin(), out.end(), "Rules from " + rules + ":");
    };
    // The rules are printed once at the start and once per reload, so the second time shows that
    // the signal is being handled.
    ASSERT_TRUE(WaitUntil([&] { return printed() == 2; }, 10s));
    KnownPair(port, server.Port());
    // log_ now names a new file, so its count starts again: one line here, and still just one in
    // the renamed file.
    lines = AwaitLines(log_, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Num(lines[0], "sent"), std::to_string(kUp));
    EXPECT_EQ(Parse(ReadAll(log_ + ".1")).size(), 1u);
    EXPECT_EQ(proxy.Terminate(), 0);
}

TEST_P(AccessLog, EachRefusalIsALineWithItsReasonAndCountedByProtocolAndReason) {
    dir_.Write("ok_hosts.txt", "127.0.0.1\n");
    const std::string rules = dir_.Write("rules", "route port 9 block\nroute any direct\n");
    const uint16_t mport = FreePort();
    // The one-second request time-out and the limit of two connections let the last block provoke
    // both refusals quickly. The proxy starts inside the folder because ok_hosts.txt is looked up
    // by its bare name.
    Proxy proxy(Switches({"-RES", "-SOCKS5", "-HTTP", "-RULES" + rules, "-REQTIMEOUT1", "-MAXCONN2",
                          "-METRICS127.0.0.1:" + std::to_string(mport)}),
                {"env", "--chdir=" + dir_.Path("")});
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    size_t expected = 0;

    // A client the host list does not name.
    {
        Fd stranger = ConnectFrom("127.0.0.2", port);
        ASSERT_TRUE(stranger);
        EXPECT_TRUE(RecvEnd(stranger.Get()));
        ++expected;
    }
    // A destination a rule blocks: an HTTP CONNECT.
    {
        Fd c = Connect(port);
        ASSERT_TRUE(SendAll(c.Get(), "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n"));
        EXPECT_FALSE(RecvToEnd(c.Get()).empty());
        ++expected;
    }
    // A connect that fails.
    const uint16_t closed = ClosedPort();
    {
        Reply reply;
        Fd c = SocksConnect(port, closed, &reply);
        EXPECT_EQ(Hex(reply), Hex(Refused()));
        EXPECT_TRUE(RecvEnd(c.Get()));
        ++expected;
    }
    // A client that never completes its request, and one over the
    // connection limit while two are held.
    {
        // The order matters: silent and held take the two places, so the third connection is the
        // one over the limit. The single byte 5 from held tells the proxy its protocol, while
        // silent sends nothing; that is why the metrics below count one time-out with protocol
        // socks5 and one without a protocol.
        Fd silent = Connect(port);
        Fd held = Connect(port);
        ASSERT_TRUE(SendAll(held.Get(), B({5})));  // half a greeting
        Fd over = Connect(port);
        EXPECT_TRUE(RecvEnd(over.Get()));
        EXPECT_TRUE(RecvEnd(silent.Get()));  // the request time-out
        EXPECT_TRUE(RecvEnd(held.Get()));
        // One line for the limit and two for the time-outs.
        expected += 3;
    }
    const auto lines = AwaitLines(log_, expected);
    EXPECT_EQ(Parse(ReadAll(log_)).size(), expected) << "one line each, no more";
    ASSERT_EQ(lines.size(), expected);
    // Holds pointers into lines, which therefore must not change or go away while the map is in
    // use.
    std::map<std::string, std::vector<const Fields*>> byReason;
    for (const Fields& f : lines) byReason[Text(f, "reason")].push_back(&f);
    // operator[] makes an empty list for a reason that is not there, so the size is asserted
    // before element 0 is touched.
    ASSERT_EQ(byReason["hosts"].size(), 1u);
    EXPECT_EQ(Text(*byReason["hosts"][0], "client").rfind("127.0.0.2:", 0), 0u);
    EXPECT_EQ(Text(*byReason["hosts"][0], "how"), "refused");
    ASSERT_EQ(byReason["rule"].size(), 1u);
    EXPECT_EQ(Num(*byReason["rule"][0], "port"), "9");
    EXPECT_EQ(Text(*byReason["rule"][0], "route"), "block");
    EXPECT_EQ(Text(*byReason["rule"][0], "protocol"), "http");
    EXPECT_EQ(Text(*byReason["rule"][0], "host"), "127.0.0.1");
    ASSERT_EQ(byReason["connect"].size(), 1u);
    EXPECT_EQ(Num(*byReason["connect"][0], "port"), std::to_string(closed));
    EXPECT_EQ(Text(*byReason["connect"][0], "connected"), "");
    EXPECT_EQ(Text(*byReason["connect"][0], "protocol"), "socks4");
    ASSERT_EQ(byReason["timeout"].size(), 2u);  // the silent one and the one held
    EXPECT_EQ(Text(*byReason["timeout"][0], "how"), "timed_out");
    ASSERT_EQ(byReason["limit"].size(), 1u);

    // The series with only result="failed" is a line of its own beside the labelled one, and each
    // must read 1. The granted series must be present although no pair was granted.
    ExpectSeries(mport, {
        {"vantrelo_requests_total{result=\"refused\",reason=\"hosts\"}", 1},
        {"vantrelo_requests_total{result=\"refused\",reason=\"limit\"}", 1},
        {"vantrelo_requests_total{result=\"refused\",protocol=\"http\",reason=\"rule\"}", 1},
        {"vantrelo_requests_total{result=\"failed\",protocol=\"socks4\",reason=\"connect\"}", 1},
        {"vantrelo_requests_total{result=\"refused\",reason=\"timeout\"}", 1},
        {"vantrelo_requests_total{result=\"refused\",protocol=\"socks5\",reason=\"timeout\"}", 1},
        {"vantrelo_requests_total{result=\"granted\",protocol=\"socks4\"}", 0},
        {"vantrelo_requests_total{result=\"failed\"}", 1},
    });
    EXPECT_EQ(proxy.Terminate(), 0);
}

TEST_P(AccessLog, AFailedLoginIsALineThatKeepsAnyNameAsJson) {
    const std::string users = dir_.Write("users", "alice:$y$j9T$lFkwAaZa.9orPqpnOB/Sl1$9CvicEdyFkqhkZBnyeKjCJCZX5moyfMl4/zN5nU4uq5\n");
    const uint16_t mport = FreePort();
    Proxy proxy(Switches({"-SOCKS5", "-AUTH" + users, "-METRICS127.0.0.1:" + std::to_string(mport)}));
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    // Control bytes, a quote, a backslash, DEL, bytes that are no UTF-8
    // (a lone byte, a bad pair, a surrogate) and a valid euro sign.
    const std::string name("a\x01\"\\\x7f\xff\xc3(\xed\xa0\x80\xe2\x82\xac", 14);
    Fd c = Connect(port);
    // SOCKS5 greeting: version 5, one method offered, number 2, which is user name and password.
    ASSERT_TRUE(SendAll(c.Get(), B({5, 1, 2})));
    EXPECT_EQ(RecvExactly(c.Get(), 2), B({5, 2}));
    // Each part goes after its length byte: 14 and the raw name, then 2 and "pw". The length lets
    // the name hold any byte.
    ASSERT_TRUE(SendAll(c.Get(), B({1, static_cast<int>(name.size())}) + name + B({2}) + "pw"));
    const std::string answer = RecvExactly(c.Get(), 2);
    ASSERT_EQ(answer.size(), 2u);
    // The second byte is the status; 0 would mean the login was accepted.
    EXPECT_NE(answer[1], 0);
    EXPECT_TRUE(RecvEnd(c.Get()));
    const auto lines = AwaitLines(log_, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Text(lines[0], "reason"), "login");
    EXPECT_EQ(Text(lines[0], "how"), "refused");
    EXPECT_EQ(Text(lines[0], "protocol"), "socks5");
    // Bytes that are not valid UTF-8 come back as visible text: 0xff becomes the four characters
    // \xff, and the surrogate becomes three such groups. The "(" after the lone 0xc3 stays, as do
    // the control byte, the quote, the backslash, DEL and the euro sign.
    EXPECT_EQ(Text(lines[0], "user"), "a\x01\"\\\x7f\\xff\\xc3(\\xed\\xa0\\x80\xe2\x82\xac");
    ExpectSeries(mport, {{"vantrelo_requests_total{result=\"refused\",protocol=\"socks5\",reason=\"login\"}", 1}});
    EXPECT_EQ(proxy.Terminate(), 0);
}

// A UDP socket on 127.0.0.1.
struct UdpPeer {
    Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    UdpPeer() {
        // The port is left 0, so the system picks a free one at bind.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        // A lost datagram then ends Recv with an empty string after five seconds instead of
        // hanging the test.
        SetIoTimeout(fd.Get(), 5s);
    }
    bool SendTo(uint16_t to, const std::string& d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        return ::sendto(fd.Get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(d.size());
    }
    std::string Recv() const {
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so a datagram is not cut
        // short.
        std::string buf(70000, '\0');
        ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), 0);
        buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return buf;
    }
};

TEST_P(AccessLog, AnEndedUdpAssociationIsALineWithItsDatagramBytes) {
    Proxy proxy(Switches({"-SOCKS5", "-UDP"}));
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    UdpEcho echo;
    UdpPeer client;
    Fd control = Connect(port);
    // Greeting and request go out together: 5, 1, 0 offers no login, then command 3 asks for a UDP
    // association, with an IPv4 address and port of zero.
    ASSERT_TRUE(SendAll(control.Get(), B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
    ASSERT_EQ(RecvExactly(control.Get(), 2), B({5, 0}));
    const std::string reply = RecvExactly(control.Get(), 10);
    ASSERT_EQ(reply.size(), 10u);
    // The last two bytes of the reply are the relay's port, high byte first: 0x1f, 0x90 gives
    // 8080. The casts to uint8_t keep a byte above 0x7f from being sign-extended.
    const uint16_t udp = static_cast<uint16_t>((static_cast<uint8_t>(reply[8]) << 8) | static_cast<uint8_t>(reply[9]));
    // Two reserved bytes, fragment 0, address type 1, then the echo server's address and port. The
    // answer names its sender in the same form, so it equals what was sent, header included.
    const std::string header = B({0, 0, 0, 1, 127, 0, 0, 1, echo.Port() >> 8, echo.Port() & 0xff});
    const std::string data(1000, 'u');
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.SendTo(udp, header + data));
        EXPECT_EQ(client.Recv(), header + data);
    }
    // Closing the control connection ends the association, and only an ended one is logged.
    control.Reset();
    const auto lines = AwaitLines(log_, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Text(lines[0], "kind"), "udp");
    EXPECT_EQ(Text(lines[0], "how"), "closed");
    EXPECT_EQ(Text(lines[0], "protocol"), "socks5");
    // Payload only: 3 * 1000 = 3000. Counting the 10-byte header of each datagram would give 3030.
    EXPECT_EQ(Num(lines[0], "sent"), std::to_string(3 * data.size()));
    EXPECT_EQ(Num(lines[0], "received"), std::to_string(3 * data.size()));
    EXPECT_EQ(Text(lines[0], "client").rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(proxy.Terminate(), 0);
}

// Runs each TEST_P once per mode, with names such as Loops/AccessLog.<test>/Threads2.
INSTANTIATE_TEST_SUITE_P(Loops, AccessLog,
                         ::testing::Values(Mode{"OneLoop", {}}, Mode{"Threads2", {"-THREADS2"}}),
                         [](const auto& info) { return info.param.name; });

TEST(AccessLogStderr, LinesGoToStandardErrorAndAnEmptyNameIsAUsageError) {
    Proxy proxy({"-P0", "-GO", "-ACCESSLOG-"});
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Server server(Asymmetric());
    KnownPair(port, server.Port());
    std::string line;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Standard error carries other messages too, so the log line is picked out by its
            // first key, "start".
            for (const auto& l : proxy.Err())
                if (l.rfind("{\"start\":", 0) == 0) line = l;
            return !line.empty();
        },
        10s));
    const auto lines = Parse(line + "\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Num(lines[0], "received"), std::to_string(kDown));
    EXPECT_EQ(proxy.Terminate(), 0);
    // Here the switch has nothing after it, neither a name nor the "-" that stands for standard
    // error.
    ExpectUsageErrors({"-P0", "-GO"}, {"-ACCESSLOG"}, "Error: -ACCESSLOG needs a file name");
}

}  // namespace
}  // namespace e2e
