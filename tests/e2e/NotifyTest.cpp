// The program as a systemd notify service: the test plays the service
// manager's notification socket (a datagram socket named by NOTIFY_SOCKET).
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Binds a datagram socket in a fresh folder and names it in NOTIFY_SOCKET
// for the processes started while it lives.
class NotifySocket {
public:
    // Must run before the Proxy is started, because a process gets its environment at its start.
    // If the folder or the bind fails, fd_ stays or becomes empty and Ok() is false.
    NotifySocket() {
        char tmpl[] = "/tmp/vantrelo-notify-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        path_ = dir_ + "/notify";
        fd_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // copy writes no closing zero. The structure starts zeroed and the last byte is left out,
        // so the path stays terminated.
        path_.copy(a.sun_path, sizeof a.sun_path - 1);
        if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_.Reset();
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~NotifySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        fd_.Reset();
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    bool Ok() const { return static_cast<bool>(fd_); }
    // The next message, or nothing when none comes in time.
    std::optional<std::string> Next(std::chrono::milliseconds timeout = 10s) {
        pollfd p{fd_.Get(), POLLIN, 0};
        // poll gives 1 when a message waits, 0 when time runs out and -1 on an error; the last two
        // both return nothing. A timeout of 0 takes only what is queued already.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buf[4096];
        // On a datagram socket one recv takes exactly one message, so messages never run together.
        ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }

private:
    std::string dir_;
    std::string path_;
    Fd fd_;
};

// Keeps the order and drops other messages such as "READY=1". The prefix is 7 characters long, so
// "STATUS=Stopped." becomes "Stopped.".
std::vector<std::string> StatusLines(const std::vector<std::string>& messages) {
    std::vector<std::string> lines;
    for (const auto& m : messages)
        if (m.rfind("STATUS=", 0) == 0) lines.push_back(m.substr(7));
    return lines;
}

TEST(ServiceNotify, ReadyOnceListeningAndEveryStatusLineAsStatus) {
    NotifySocket manager;
    ASSERT_TRUE(manager.Ok());
    Server echo(Echo());
    Proxy proxy({"-P0", "-GO"});

    std::vector<std::string> messages;
    // Declared outside the loop because it is checked afterwards: it holds "READY=1", or nothing
    // if the messages stopped coming first.
    std::optional<std::string> m;
    while ((m = manager.Next()) && *m != "READY=1") messages.push_back(*m);
    ASSERT_EQ(m, "READY=1") << "no readiness; before it: " << ::testing::PrintToString(messages);
    const std::string listening = " Listening on port: ";
    ASSERT_THAT(StatusLines(messages), ElementsAre("Stopped.", ::testing::StartsWith(listening)));
    // The port is chosen by the program, so it is read from the text after the prefix: " Listening
    // on port: 4000" gives 4000.
    auto port = static_cast<uint16_t>(std::stoul(StatusLines(messages).back().substr(listening.size())));
    messages.push_back(*m);

    // Ready means listening: a client is served at once.
    Reply reply;
    Fd pair = SocksConnect(port, echo.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    ASSERT_TRUE(SendAll(pair.Get(), "ping"));
    EXPECT_EQ(RecvExactly(pair.Get(), 4), "ping");
    // From here each call takes the very next message, so an extra or misplaced one fails the test
    // as a missing one does.
    EXPECT_EQ(manager.Next(), "STATUS=1 Client(s) connected");
    pair.Reset();
    EXPECT_EQ(manager.Next(), "STATUS=0 Client(s) connected");

    EXPECT_EQ(proxy.Terminate(), 0);
    EXPECT_EQ(manager.Next(), "STOPPING=1");
    EXPECT_EQ(manager.Next(), "STATUS=Stopped.");
    // A short wait is enough, as the program has ended and could only have left messages in the
    // queue.
    EXPECT_EQ(manager.Next(100ms), std::nullopt);
}

TEST(ServiceNotify, StatusMessagesFollowTheStatusLinesExactly) {
    NotifySocket manager;
    ASSERT_TRUE(manager.Ok());
    Server echo(Echo());
    Proxy proxy({"-P0", "-GO"});
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    {
        // Two pairs at once, then both gone.
        Reply r1, r2;
        // Both connections close at the end of this block, which brings the count back down to 0.
        Fd a = SocksConnect(port, echo.Port(), &r1);
        Fd b = SocksConnect(port, echo.Port(), &r2);
        ASSERT_EQ(Hex(r2), Hex(Granted()));
        // Waits until both pairs are counted before the block ends, so that the line for two
        // clients is sure to be among those compared.
        EXPECT_TRUE(proxy.WaitOut([](const std::string& l) { return l == "2 Client(s) connected"; }, 10s));
    }
    EXPECT_TRUE(proxy.WaitOut([](const std::string& l) { return l == "0 Client(s) connected"; }, 10s));
    EXPECT_EQ(proxy.Terminate(), 0);

    std::vector<std::string> messages;
    // The program has ended: every message is queued already.
    while (auto m = manager.Next(100ms)) messages.push_back(*m);
    // Compares whole sequences: the same lines, in the same order, with none added or left out on
    // either side.
    EXPECT_THAT(StatusLines(messages), ElementsAreArray(proxy.Out()));
}

// "STATUS=1 Client(s) connected, 1.2 MiB/s down, 40 KiB/s up": the status
// line with both rates.
bool BusyStatus(const std::string& m) {
    // The rest is split at white space. "1.2 MiB/s down, 40 KiB/s up" gives 1.2, "MiB/s", "down,",
    // 40, "KiB/s" and "up", so the comma stays with its word. A seventh word makes the match fail.
    const std::string head = "STATUS=1 Client(s) connected, ";
    if (m.rfind(head, 0) != 0) return false;
    std::istringstream in(m.substr(head.size()));
    double down = 0, up = 0;
    std::string downUnit, downWord, upUnit, upWord, more;
    if (!(in >> down >> downUnit >> downWord >> up >> upUnit >> upWord) || (in >> more)) return false;
    auto unit = [](const std::string& u) { return u == "B/s" || u == "KiB/s" || u == "MiB/s"; };
    return unit(downUnit) && downWord == "down," && unit(upUnit) && upWord == "up";
}

class ServiceRates : public ::testing::TestWithParam<RelayPath> {};

// The rates ride on the status while bytes move, and go when nothing moves:
// when the pair idles, when it is gone, and at the end.
TEST_P(ServiceRates, TheStatusCarriesTheThroughputWhileBytesMove) {
    NotifySocket manager;
    ASSERT_TRUE(manager.Ok());
    Server echo(Echo());
    Proxy proxy(SwitchesFor(GetParam()));
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    std::vector<std::string> seen;
    // Until a message that is exactly want; false when none came in time.
    auto awaitStatus = [&](const std::string& want) {
        for (std::optional<std::string> m; (m = manager.Next(5s));) {
            seen.push_back(*m);
            if (*m == want) return true;
        }
        return false;
    };
    Reply reply;
    Fd pair = SocksConnect(port, echo.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    // Echoed traffic for a few seconds at most, until the status shows it.
    bool shown = false;
    const std::string chunk(65536, 'x');
    for (auto end = Clock::now() + 10s; !shown && Clock::now() < end;) {
        ASSERT_TRUE(SendAll(pair.Get(), chunk));
        ASSERT_EQ(RecvExactly(pair.Get(), chunk.size()).size(), chunk.size());
        while (auto m = manager.Next(0ms)) {
            seen.push_back(*m);
            shown = shown || BusyStatus(*m);
        }
    }
    EXPECT_TRUE(shown) << ::testing::PrintToString(seen);
    // Once idle, the status line alone again; standard output never had the rates.
    EXPECT_TRUE(awaitStatus("STATUS=1 Client(s) connected")) << ::testing::PrintToString(seen);
    for (const auto& line : proxy.Out()) EXPECT_EQ(line.find("/s"), std::string::npos) << line;
    // Busy again, then gone at once: the last rate does not stay behind.
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(SendAll(pair.Get(), chunk));
        ASSERT_EQ(RecvExactly(pair.Get(), chunk.size()).size(), chunk.size());
    }
    pair.Reset();
    EXPECT_TRUE(awaitStatus("STATUS=0 Client(s) connected")) << ::testing::PrintToString(seen);
    EXPECT_EQ(proxy.Terminate(), 0);
    std::vector<std::string> last;
    while (auto m = manager.Next(0ms)) last.push_back(*m);
    const auto statuses = StatusLines(last);
    ASSERT_FALSE(statuses.empty()) << ::testing::PrintToString(last);
    EXPECT_EQ(statuses.back(), "Stopped.") << ::testing::PrintToString(last);
}

INSTANTIATE_TEST_SUITE_P(Loops, ServiceRates, ::testing::ValuesIn(LoopModes()),
                         [](const auto& info) { return info.param.name; });

TEST(ServiceNotify, ANotificationSocketNobodyListensOnChangesNothing) {
    ::setenv("NOTIFY_SOCKET", "/nonexistent/vantrelo-notify", 1);
    Server echo(Echo());
    // The process has its own copy of the environment once started, so the variable can be removed
    // right after without affecting it, and later tests do not inherit the dead path.
    Proxy proxy({"-P0", "-GO"});
    ::unsetenv("NOTIFY_SOCKET");
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Reply reply;
    Fd pair = SocksConnect(port, echo.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    ASSERT_TRUE(SendAll(pair.Get(), "ping"));
    EXPECT_EQ(RecvExactly(pair.Get(), 4), "ping");
    EXPECT_EQ(proxy.Terminate(), 0);
    // Looked at after the program has ended, so a complaint about the socket made at any time,
    // shutdown included, would show here.
    EXPECT_THAT(proxy.Err(), ElementsAre());
}

}  // namespace
}  // namespace e2e
