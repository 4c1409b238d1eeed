// The program's life without a window: listening, its status lines, the
// end on SIGTERM, and the exit statuses of a failed start.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Life : public ::testing::TestWithParam<RelayPath> {};

TEST_P(Life, ListensRelaysAndStopsOnSigterm) {
    Server echo(Echo());
    Proxy proxy(SwitchesFor(GetParam()));
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0) << "no listening line";
    EXPECT_EQ(proxy.Out().front(), "Stopped.");

    // A bare connection is accepted and held while it says nothing.
    Fd bare = Connect(port);
    ASSERT_TRUE(bare);
    Reply reply;
    Fd pair = SocksConnect(port, echo.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    ASSERT_TRUE(SendAll(pair.Get(), "ping"));
    EXPECT_EQ(RecvExactly(pair.Get(), 4), "ping");
    EXPECT_TRUE(proxy.WaitOut([](const std::string& l) { return l == "2 Client(s) connected"; }, 10s));

    EXPECT_EQ(proxy.Terminate(), 0);
    auto out = proxy.Out();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "Stopped.");
    EXPECT_THAT(proxy.Err(), ElementsAre());
    // Both connections end with the program, in order, not with a reset.
    EXPECT_TRUE(RecvEof(pair.Get()));
    EXPECT_TRUE(RecvEof(bare.Get()));
}

TEST_P(Life, PortInUseEndsWithStatusOneAndTheBindError) {
    // With worker loops too, a second program on the port fails to bind.
    Proxy first(SwitchesFor(GetParam()));
    uint16_t port = first.WaitListening();
    ASSERT_NE(port, 0);
    std::vector<std::string> again = GetParam().switches;
    again.insert(again.begin(), {"-P" + std::to_string(port), "-GO"});
    Proxy second(again);
    EXPECT_EQ(second.Wait(20s), 1);
    EXPECT_THAT(second.Err(), ElementsAre("Error 10048 (Address already in use) Binding Socket"));
    EXPECT_THAT(second.Out(), ElementsAre("Stopped."));
    // The first one is untouched by the attempt.
    EXPECT_TRUE(Connect(port));
}

INSTANTIATE_TEST_SUITE_P(Loops, Life, ::testing::ValuesIn(LoopModes()),
                         [](const auto& info) { return info.param.name; });

// A listener others can reach, with neither the host list nor logins, is
// an open proxy, and says so once; one on loopback, or guarded, says nothing.
TEST_P(Life, AnUnguardedListenerBeyondThisMachineIsNamedOnce) {
    const std::string warning = "with neither \"Restrict by IP?\" nor -AUTH: anyone who reaches this address can "
                                "use the proxy";
    const struct {
        std::vector<std::string> more;
        const char* address;  // in the warning; none: no warning
    } cases[] = {
        {{"-ADDR0.0.0.0"}, "0.0.0.0"},
        {{"-ADDR::"}, "::"},
        {{"-ADDR127.0.0.1"}, nullptr},
        {{"-ADDR::1"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.more));
        Proxy proxy(SwitchesFor(GetParam(), c.more));
        ASSERT_NE(proxy.WaitListening(), 0);
        EXPECT_EQ(proxy.Terminate(), 0);
        int warned = 0;
        for (const auto& l : proxy.Err()) {
            if (l.find(warning) == std::string::npos) continue;
            ++warned;
            if (c.address) {
                EXPECT_EQ(l, "Warning: listening on " + std::string(c.address) + " " + warning);
            }
        }
        EXPECT_EQ(warned, c.address ? 1 : 0) << ::testing::PrintToString(proxy.Err());
    }
}

TEST(HeadlessLife, WithoutGoOrPortPrintsUsageWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-P0"},
        {"-GO"},
        {"-P", "-GO"},  // an empty port text
        {"-RH127.0.0.1", "1080", "-P0"},
    };
    for (const auto& switches : cases) {
        std::string name;
        for (const auto& s : switches) name += s + " ";
        SCOPED_TRACE("switches: " + name);
        Proxy p(switches);
        EXPECT_EQ(p.Wait(20s), 2);
        auto err = p.Err();
        ASSERT_FALSE(err.empty());
        EXPECT_THAT(err.back(), HasSubstr("usage: vantrelo"));
        for (const auto& line : p.Out()) EXPECT_THAT(line, ::testing::Not(HasSubstr("Listening")));
    }
}

// A limit that is no whole number of 0 or more would throttle that direction
// for good: the program refuses the command line before it starts.
TEST(HeadlessLife, ABadLimitValueIsAUsageErrorThatNamesTheSwitch) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-LIMSEND", "-LIMSEND"},
        {"-LIMSENDabc", "-LIMSEND"},
        {"-limrecv-5", "-LIMRECV"},
        {"-LIMRECV1.5", "-LIMRECV"},
    };
    for (const auto& [word, sw] : cases) {
        SCOPED_TRACE(word);
        Proxy p({"-P0", "-GO", word});
        EXPECT_EQ(p.Wait(20s), 2);
        auto err = p.Err();
        ASSERT_EQ(err.size(), 2u);
        EXPECT_THAT(err[0], HasSubstr(sw + " needs a whole number"));
        EXPECT_THAT(err[1], HasSubstr("usage: vantrelo"));
        EXPECT_THAT(p.Out(), ElementsAre()) << "nothing starts";
    }
}

// Without a window there is no dialog to ask for the log's name: an empty
// -LOG would leave the proxy running with no log and not a word about it.
TEST(HeadlessLife, AnEmptyLogSwitchIsAUsageErrorThatNamesTheSwitch) {
    Proxy p({"-P0", "-GO", "-LOG"});
    EXPECT_EQ(p.Wait(20s), 2);
    auto err = p.Err();
    ASSERT_EQ(err.size(), 2u);
    EXPECT_THAT(err[0], HasSubstr("-LOG needs a file name"));
    EXPECT_THAT(err[1], HasSubstr("usage: vantrelo"));
    EXPECT_THAT(p.Out(), ElementsAre()) << "nothing starts";
}

// A log named on a pipe nobody reads would hold the program in its open,
// past SIGTERM: it is refused like a file that cannot be written.
TEST(HeadlessLife, ALogOnAPipeIsRefusedAndTheProxyStillListensAndStops) {
    char dir[] = "/tmp/vantrelo-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/f.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        Proxy proxy({"-P0", "-GO", "-LOG" + fifo});
        ASSERT_NE(proxy.WaitListening(), 0) << "no listening line";
        EXPECT_TRUE(WaitUntil([&] { return proxy.Err().size() >= 2; }, 10s));
        EXPECT_EQ(proxy.Terminate(), 0);
        EXPECT_THAT(proxy.Err(), ElementsAre("File access denied", "File access denied"));
    }
    ::unlink(fifo.c_str());
    ::rmdir(dir);
}

// A log that cannot be created is reported when the switch is read and
// again at the listening notice; the proxy listens and relays all the same.
TEST(HeadlessLife, ALogThatCannotBeOpenedIsReportedAndTheProxyStillListens) {
    char dir[] = "/tmp/vantrelo-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    Server echo(Echo());
    {
        Proxy proxy({"-P0", "-GO", std::string("-LOG") + dir + "/no-such-dir/x.log"});
        uint16_t port = proxy.WaitListening();
        ASSERT_NE(port, 0) << "no listening line";
        Reply reply;
        Fd pair = SocksConnect(port, echo.Port(), &reply);
        ASSERT_EQ(Hex(reply), Hex(Granted()));
        ASSERT_TRUE(SendAll(pair.Get(), "ping"));
        EXPECT_EQ(RecvExactly(pair.Get(), 4), "ping");
        EXPECT_TRUE(WaitUntil([&] { return proxy.Err().size() >= 2; }, 10s));
        EXPECT_EQ(proxy.Terminate(), 0);
        EXPECT_THAT(proxy.Err(), ElementsAre("Invalid filename", "Invalid filename"));
    }
    ::rmdir(dir);
}

}  // namespace
}  // namespace e2e
