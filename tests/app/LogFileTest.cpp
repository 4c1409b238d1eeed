// The connection log: choosing, opening, re-opening and closing the file,
// and the relay's lines in it, through the real window on loopback.

#include "support/Window.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>

namespace {

using namespace vtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kOpen = "Open LogFile: ";
constexpr const char* kClose = "Close Logfile: ";

std::vector<std::string> SplitLines(const std::string& s, bool* crlf) {
    std::vector<std::string> lines;
    *crlf = true;
    size_t i = 0;
    while (i < s.size()) {
        size_t e = s.find("\r\n", i);
        if (e == std::string::npos) {
            *crlf = false;  // a last line without its line end
            lines.push_back(s.substr(i));
            break;
        }
        lines.push_back(s.substr(i, e - i));
        i = e + 2;
    }
    return lines;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { from = std::time(nullptr); }

    void Tick(std::optional<std::string> answer) {
        p.dialogs.SaveAnswers.push_back(std::move(answer));
        p.Run([&] { p.form->LogChk.SetChecked(true); });
    }
    void Untick() {
        p.Run([&] { p.form->LogChk.SetChecked(false); });
    }

    // One pair through the proxy: a chunk each way, then the client
    // closes; its lines go into `expected`.
    void OnePair() {
        auto pair = p.OpenPair(dest);
        ASSERT_TRUE(pair.client);
        ASSERT_TRUE(p.Pass(*pair.client, *pair.dest, "ping"));
        ASSERT_TRUE(p.Pass(*pair.dest, *pair.client, "pong"));
        std::string c = "127.0.0.1:" + std::to_string(pair.client->LocalPort());
        std::string d = "127.0.0.1:" + std::to_string(dest.Port());
        pair.client->Close();
        ASSERT_TRUE(p.RunUntil([&] {
            pair.dest->Pump();
            return pair.dest->Closed();
        }));
        pairLines.push_back({c + " to " + d + " - **Connect**", c + " to " + d + " - ping", d + " to " + c + " - pong",
                             c + " to " + d + " - **Closed by client**"});
    }

    // Checks the file after `prefix`: "OPEN", "CLOSE" and "PAIR" (the next
    // pair's four lines), every line ending in CR LF.
    void ExpectLog(const std::string& path, const std::string& prefix, const std::vector<std::string>& shape) {
        std::string all = ReadFile(path);
        ASSERT_EQ(all.substr(0, prefix.size()), prefix) << "earlier content was cut";
        bool crlf = false;
        auto lines = SplitLines(all.substr(prefix.size()), &crlf);
        EXPECT_TRUE(crlf) << "every line ends with CR LF";
        std::time_t to = std::time(nullptr);
        size_t li = 0, pi = 0;
        auto next = [&]() -> std::string { return li < lines.size() ? lines[li++] : std::string("<missing>"); };
        for (const std::string& token : shape) {
            if (token == "OPEN" || token == "CLOSE") {
                std::string want = token == "OPEN" ? kOpen : kClose;
                std::string line = next();
                EXPECT_EQ(line.substr(0, want.size()), want) << line;
                EXPECT_TRUE(line.size() > want.size() && IsStamp(line.substr(want.size()), from, to)) << line;
            } else {
                ASSERT_LT(pi, pairLines.size());
                for (const std::string& want : pairLines[pi]) EXPECT_EQ(next(), want);
                ++pi;
            }
        }
        EXPECT_EQ(li, lines.size()) << "lines beyond the expected ones:\n" << all;
    }

    TempCwd dir;
    Window p;
    Listener dest;
    std::time_t from = 0;
    std::vector<std::vector<std::string>> pairLines;
};

// ---------------------------------------------------------------- scenarios

struct LogCase {
    const char* name;
    const char* earlier;  // the file's content before the test, or nullptr
    const char* answer;   // the save dialog's answer
    const char* file;     // the file that gets the lines
    std::function<void(LogTest&)> act;
    std::vector<std::string> shape;
    bool openAfter;
    bool tickedAfter;
};

class LogLife : public LogTest, public ::testing::WithParamInterface<LogCase> {
public:
    // The fixture's steps, for the table's lambdas.
    void StartStopWithPair() {
        ASSERT_NE(p.Start(), 0);
        OnePair();
        p.Stop();
        ASSERT_FALSE(p.form->StopBut.Enabled());
    }
    void DoUntick() { Untick(); }
    Window& P() { return p; }
    void ExpectFileNow(const char* file, const std::vector<std::string>& shape) { ExpectLog(file, "", shape); }
};

const LogCase kLogCases[] = {
    {"ExistingFileIsAppendedTo", "earlier line\r\nwith \x1a inside\r\nno line end", "old.log", "old.log",
     [](LogTest&) {}, {"OPEN"}, true, true},
    {"NameWithoutExtensionGetsLog", nullptr, "plain", "plain.log", [](LogTest&) {}, {"OPEN"}, true, true},
    {"StartAndStopTwice", nullptr, "twice.log", "twice.log",
     [](LogTest& t) {
         auto& l = static_cast<LogLife&>(t);
         l.StartStopWithPair();
         l.StartStopWithPair();
     },
     {"OPEN", "PAIR", "CLOSE", "OPEN", "PAIR", "CLOSE"}, false, true},
    {"ExitWithoutStartingLeavesTheOpenLineOnly", nullptr, "exit.log", "exit.log",
     [](LogTest& t) {
         auto& l = static_cast<LogLife&>(t);
         // Reaches the file by the end of the pass, before the program ends.
         l.P().loop.RunOnce(0);
         l.ExpectFileNow("exit.log", {"OPEN"});
     },
     {"OPEN"}, true, true},
    {"ClearingWhileStoppedKeepsLoggingUntilTheStop", nullptr, "cleared.log", "cleared.log",
     [](LogTest& t) {
         auto& l = static_cast<LogLife&>(t);
         l.DoUntick();
         EXPECT_TRUE(l.P().form->LogOpen);
         l.StartStopWithPair();
         l.StartStopWithPair();  // unticked and closed: not logged
     },
     {"OPEN", "OPEN", "PAIR", "CLOSE"}, false, false},
};

TEST_P(LogLife, Lines) {
    const LogCase& c = GetParam();
    p.Create();
    if (c.earlier) WriteFile(dir.File(c.file), c.earlier);
    Tick(c.answer);
    ASSERT_TRUE(p.form->LogChk.Checked());
    ASSERT_TRUE(p.form->LogOpen);
    c.act(*this);
    EXPECT_EQ(p.form->LogOpen, c.openAfter);
    EXPECT_EQ(p.form->LogChk.Checked(), c.tickedAfter);
    p.Destroy();  // the end of the program: no close line
    ExpectLog(dir.File(c.file), c.earlier ? c.earlier : "", c.shape);
    // Only the expected file exists.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        EXPECT_EQ(e.path().filename().string(), c.file);
        ++files;
    }
    EXPECT_EQ(files, 1u);
    ASSERT_EQ(p.dialogs.Saves.size(), 1u);
    EXPECT_EQ(p.dialogs.Saves[0].Title, "Pladix Log file");
    EXPECT_THAT(p.dialogs.Messages, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, LogLife, ::testing::ValuesIn(kLogCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, CancelledDialogUnticksAndOpensNothing) {
    p.Create();
    Tick(std::nullopt);
    EXPECT_FALSE(p.form->LogChk.Checked());
    EXPECT_FALSE(p.form->LogOpen);
    EXPECT_EQ(p.dialogs.Saves.size(), 1u);  // the inner click asks nothing
    ASSERT_NE(p.Start(), 0);
    OnePair();
    p.Stop();
    p.Destroy();
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// A second name while the first log is still open: the first file is
// closed with every line in it, before anything else runs.
TEST_F(LogTest, NewNameClosesTheEarlierFileFirst) {
    p.Create();
    p.dialogs.SaveAnswers = {"first.log", "second.log"};
    p.Run([&] {
        p.form->LogChk.SetChecked(true);
        p.form->LogChk.SetChecked(false);
        p.form->LogChk.SetChecked(true);
    });
    ExpectLog(dir.File("first.log"), "", {"OPEN"});
    EXPECT_TRUE(p.form->LogOpen);
    p.Destroy();
    ExpectLog(dir.File("second.log"), "", {"OPEN"});
}

// -LOG answers the save dialog once; a later tick asks again.
TEST_F(LogTest, LogSwitchAnswersTheDialogOnce) {
    p.Create({"-LOG" + dir.File("switched")});
    EXPECT_TRUE(p.form->LogChk.Checked());
    EXPECT_TRUE(p.form->LogOpen);
    EXPECT_THAT(p.dialogs.Saves, IsEmpty());
    Untick();
    Tick("later.log");
    EXPECT_EQ(p.dialogs.Saves.size(), 1u);
    p.Destroy();
    ExpectLog(dir.File("switched.log"), "", {"OPEN"});
    ExpectLog(dir.File("later.log"), "", {"OPEN"});
}

// ------------------------------------------------------------- failures

struct BadPath {
    const char* name;
    std::string path;  // under the temporary directory unless absolute
    const char* message;
};

class LogUnwritable : public LogTest, public ::testing::WithParamInterface<BadPath> {};

TEST_P(LogUnwritable, ShowsTheErrorAndTriesAgainAtTheNextStart) {
    WriteFile(dir.File("plainfile"), "x");
    std::filesystem::create_directory(dir.File("adir.d"));
    p.Create();
    Tick(GetParam().path);
    EXPECT_THAT(p.dialogs.Messages, ElementsAre(GetParam().message));
    EXPECT_FALSE(p.form->LogOpen);
    EXPECT_TRUE(p.form->LogChk.Checked());
    ASSERT_NE(p.Start(), 0) << "the server listens even though the log fails";
    EXPECT_THAT(p.dialogs.Messages, ElementsAre(GetParam().message, GetParam().message));
    EXPECT_FALSE(p.form->LogOpen);
    OnePair();
    p.Stop();
    EXPECT_EQ(p.form->StatusBar1.SimpleText(), "Stopped.");
}

INSTANTIATE_TEST_SUITE_P(Paths, LogUnwritable,
                         ::testing::Values(BadPath{"MissingDirectory", "no-such-dir/x.log", "Invalid filename"},
                                           BadPath{"FileAsDirectory", "plainfile/x.log", "Invalid filename"},
                                           BadPath{"Directory", "adir.d", "File access denied"}),
                         [](const auto& info) { return std::string(info.param.name); });

// -LOG naming a file that cannot be created: the box, and the start-up goes
// on through the first show and -GO. The box stays ticked, so the listening
// notice and every later start try the file again.
TEST_F(LogTest, LogSwitchThatCannotBeOpenedStillStartsUp) {
    p.Create({"-P0", "-LOG" + dir.File("no-such-dir/x.log"), "-GO"});
    EXPECT_THAT(p.dialogs.Messages, ElementsAre("Invalid filename", "Invalid filename"));
    EXPECT_TRUE(p.form->Visible());
    EXPECT_TRUE(p.form->StopBut.Enabled()) << "-GO still listens";
    EXPECT_TRUE(p.form->LogChk.Checked());
    EXPECT_FALSE(p.form->LogOpen);
    p.Stop();
    std::filesystem::create_directory(dir.File("no-such-dir"));
    ASSERT_NE(p.Start(), 0);
    EXPECT_TRUE(p.form->LogOpen);
    EXPECT_EQ(p.dialogs.Messages.size(), 2u);
    p.Destroy();
    ExpectLog(dir.File("no-such-dir/x.log"), "", {"OPEN"});
}

// A log that cannot be written never holds up the relay or a Stop.
TEST_F(LogTest, FullDeviceNeverBreaksTheRelayOrTheStop) {
    // A name with an extension, so that the dialog adds none.
    std::filesystem::create_symlink("/dev/full", dir.File("full.dev"));
    p.Create();
    Tick("full.dev");
    ASSERT_TRUE(p.form->LogOpen);
    ASSERT_NE(p.Start(), 0);
    for (int round = 0; round < 2; ++round) {
        auto pair = p.OpenPair(dest);
        ASSERT_TRUE(pair.client);
        // Enough lines to fill the file's buffer many times over.
        for (int i = 0; i < 20; ++i) {
            std::string chunk(1000, static_cast<char>('a' + i));
            ASSERT_TRUE(p.Pass(*pair.client, *pair.dest, chunk));
            ASSERT_TRUE(p.Pass(*pair.dest, *pair.client, chunk));
        }
        EXPECT_THAT(p.dialogs.Messages, ElementsAre("Disk full")) << "once per opening";
        // Stop with the pair still open: its teardown line fails as well.
        p.Stop();
        EXPECT_FALSE(p.form->StopBut.Enabled());
        EXPECT_TRUE(p.form->StartBut.Enabled());
        EXPECT_TRUE(p.form->LogChk.Enabled());
        EXPECT_EQ(p.form->StatusBar1.SimpleText(), "Stopped.");
        EXPECT_EQ(p.form->Conns.RowCount(), 2);
        EXPECT_FALSE(p.form->LogOpen) << "the file is given up";
        EXPECT_THAT(p.dialogs.Messages, ElementsAre("Disk full", "Disk full")) << "the failed close is reported";
        ASSERT_TRUE(p.RunUntil([&] {
            pair.dest->Pump();
            pair.client->Pump();
            return pair.dest->Closed() && pair.client->Closed();
        }));
        p.dialogs.Messages.clear();
        // And it can start again, opening the log anew.
        ASSERT_NE(p.Start(), 0);
        EXPECT_TRUE(p.form->LogOpen);
        p.Settle();
    }
    // The end of the program with lines still waiting for the device.
    p.Destroy();
}

// ------------------------------------------------------------ relay lines

TEST_F(LogTest, RelayedBytesGoInAsTheyAre) {
    p.Create();
    Tick("bytes.log");
    ASSERT_NE(p.Start(), 0);
    auto pair = p.OpenPair(dest);
    ASSERT_TRUE(pair.client);
    std::string up("a\r\nb\nc\0d\x1a", 9);
    std::string down = "x\ry\r\n";
    ASSERT_TRUE(p.Pass(*pair.client, *pair.dest, up));
    ASSERT_TRUE(p.Pass(*pair.dest, *pair.client, down));
    std::string c = "127.0.0.1:" + std::to_string(pair.client->LocalPort());
    std::string d = "127.0.0.1:" + std::to_string(dest.Port());
    p.Stop();  // the pair goes as if its client had closed
    std::string all = ReadFile(dir.File("bytes.log"));
    size_t first = all.find("\r\n") + 2;
    size_t last = all.rfind(kClose);
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(all.substr(0, std::string(kOpen).size()), kOpen);
    EXPECT_EQ(all.substr(first, last - first), c + " to " + d + " - **Connect**\r\n" +  //
                                                   c + " to " + d + " - " + up + "\r\n" +  //
                                                   d + " to " + c + " - " + down + "\r\n" +
                                                   c + " to " + d + " - **Closed by client**\r\n");
}

// The client gives up while the outbound connect is still pending: the
// outbound end has no address yet.
TEST_F(LogTest, PendingOutboundShowsQuestionMarkAndPortZero) {
    // A destination whose accept queue is full: further connects wait.
    Listener slow("127.0.0.1", 0);
    auto filler = ConnectTo(slow.Port());
    ASSERT_TRUE(p.RunUntil([&] { return Established(filler->Fd()); }));
    p.Create();
    Tick("pending.log");
    ASSERT_NE(p.Start(), 0);
    auto client = ConnectTo(p.port);
    client->Send(Request(slow.Port()));
    ASSERT_TRUE(p.RunUntil([&] { return p.form->OutboundCount() == 1; }));
    p.Settle();
    std::string c = "127.0.0.1:" + std::to_string(client->LocalPort());
    client->Close();
    std::string want = c + " to ?:0 - **Closed by client**\r\n";
    EXPECT_TRUE(p.RunUntil([&] { return ReadFile(dir.File("pending.log")).find(want) != std::string::npos; }))
        << ReadFile(dir.File("pending.log"));
    EXPECT_EQ(ReadFile(dir.File("pending.log")).find("**Connect"), std::string::npos);
    EXPECT_EQ(p.form->Conns.Cells(0, 0), "Incoming IP");
    EXPECT_EQ(p.form->Conns.Cells(1, 0), "Dest IP");
}

}  // namespace
