// The command line as FormCreate reads it: one case per line of the table.
#include "support/Window.h"

#include "app/Switches.h"
#include "trayicon/TrayIcon.h"

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace apptest {
using namespace vtest;
namespace {

// A desktop whose notification area takes every call.
struct AcceptingArea : trayicon::TNotificationArea {
    bool Add(const trayicon::TNotifyIconData&) override { return true; }
    bool Modify(const trayicon::TNotifyIconData&) override { return true; }
    bool Delete(const trayicon::TNotifyIconData&) override { return true; }
    trayicon::TPoint CursorPos() override { return {}; }
};

const char* const kRhLast = "Error: If -rh is specified use -rh\\{remote host\\} \\{remote port\\}";

struct Expect {
    std::string port;  // LocalPort's text
    bool listening = false;
    std::string host, upstreamPort;
    bool socks = false, restrict = false, minTray = false;
    bool visible = true, minimized = false, taskbar = true, trayIcon = false;
    std::vector<std::string> messages;
    size_t inputs = 0;

    Expect& Port(std::string p) { port = std::move(p); return *this; }
    Expect& Listening() { listening = true; return *this; }
    Expect& Upstream(std::string h, std::string p) {
        host = std::move(h);
        upstreamPort = std::move(p);
        socks = true;
        return *this;
    }
    Expect& Restricted() { restrict = true; return *this; }
    Expect& MinTray() { minTray = true; return *this; }
    Expect& Minimized() { minimized = true; return *this; }
    Expect& InTray() { visible = false, taskbar = false, trayIcon = true; return *this; }
    Expect& Message(std::string m) { messages.push_back(std::move(m)); return *this; }
    Expect& Inputs(size_t n) { inputs = n; return *this; }
};

struct Case {
    Case(std::string n, std::vector<std::string> w, Expect e, bool withArea = false, std::string hosts = "",
         std::vector<std::string> inputAnswers = {})
        : name(std::move(n)), words(std::move(w)), expect(std::move(e)), area(withArea), okHosts(std::move(hosts)),
          answers(std::move(inputAnswers)) {}
    std::string name;
    std::vector<std::string> words;
    Expect expect;
    bool area;
    std::string okHosts;  // ok_hosts.txt in the current directory, if not empty
    std::vector<std::string> answers;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"PortAndGo", {"-P0", "-GO"}, Expect().Port("0").Listening()},
    {"LowerCaseGoFirst", {"-go", "-p0"}, Expect().Port("0").Listening()},
    {"GoWithoutPortDoesNothing", {"-GO"}, Expect()},
    {"EveryWordOnPIsThePort", {"-PORT1080"}, Expect().Port("ORT1080")},
    {"UpstreamGivenInFull", {"-RH127.0.0.5", "1080"}, Expect().Upstream("127.0.0.5", "1080")},
    {"UpstreamWithoutHostAsksForBoth", {"-RH", "1080"}, Expect().Upstream("127.0.0.6", "1081").Inputs(2), false, "",
     {"127.0.0.6", "1081"}},
    {"UpstreamAsLastWord", {"-RH127.0.0.5"}, Expect().Message(kRhLast)},
    // The word after -RH is read as a switch in its own turn.
    {"WordAfterUpstreamIsASwitchToo", {"-P0", "-RH127.0.0.5", "-GO"},
     Expect().Port("0").Listening().Upstream("127.0.0.5", "-GO")},
    {"TrayAlone", {"-TRAY"}, Expect().MinTray()},
    {"MinAlone", {"-MIN"}, Expect().Minimized()},
    {"TrayAndMinHideIntoTheArea", {"-TRAY", "-MIN"}, Expect().MinTray().Minimized().InTray(), true},
    // Without a notification area the window stays on the task bar.
    {"TrayAndMinWithoutAnArea", {"-TRAY", "-MIN"}, Expect().MinTray().Minimized()},
    {"RestrictWithoutHostFile", {"-RES"}, Expect().Message("Error opening OK_HOSTS.TXT.")},
    {"RestrictWithHostFile", {"-res"}, Expect().Restricted(), false, "127.0.0.1\r\n"},
    // A log that cannot be created is reported, here and at the listening
    // notice, and everything after it still happens.
    {"LogThatCannotBeOpenedStopsNothing", {"-P0", "-TRAY", "-LOGno-such-dir/x.log", "-MIN", "-GO"},
     Expect().Port("0").Listening().MinTray().Minimized().InTray().Message("Invalid filename").Message("Invalid filename"),
     true},
    // A quoted word with a blank is one word: only its start is a switch.
    {"BlankInsideAWord", {"-TRAY -MIN"}, Expect().MinTray()},
    {"BlankInsideThePortWord", {"-P0 -GO"}, Expect().Port("0 -GO")},
};

class CommandLine : public AppTest, public ::testing::WithParamInterface<Case> {
protected:
    // The form's tray icon lets go of the area as it goes.
    ~CommandLine() override { form.reset(); }

    AcceptingArea area;
};

TEST_P(CommandLine, PresetsAndStartsAsTheWordsSay) {
    const Case& c = GetParam();
    TempCwd cwd;
    if (!c.okHosts.empty()) std::ofstream(cwd.File("ok_hosts.txt"), std::ios::binary) << c.okHosts;
    for (const auto& a : c.answers) dialogs.InputAnswers.push_back(a);
    Create(c.words, c.area ? &area : nullptr);
    const Expect& e = c.expect;

    EXPECT_EQ(form->LocalPort.Text(), e.port);
    EXPECT_EQ(dialogs.Messages, e.messages);
    EXPECT_EQ(dialogs.Inputs.size(), e.inputs);
    EXPECT_EQ(form->UpstreamHost, e.host);
    EXPECT_EQ(form->UpstreamPort, e.upstreamPort);
    EXPECT_EQ(form->SOCKSChk.Checked(), e.socks);
    EXPECT_EQ(form->RestrictChk.Checked(), e.restrict);
    EXPECT_EQ(form->BinaryServer1.Restriction, e.restrict ? net::hrAccept : net::hrDeny);
    if (e.restrict) {
        EXPECT_EQ(form->BinaryServer1.RestrictedHosts, std::vector<std::string>{"127.0.0.1"});
    }
    EXPECT_EQ(form->MinSysTray.Checked(), e.minTray);
    EXPECT_EQ(form->Visible(), e.visible);
    EXPECT_EQ(app.Minimized(), e.minimized);
    EXPECT_EQ(app.TaskbarVisible(), e.taskbar);
    EXPECT_EQ(form->TrayIcon1->Active(), e.trayIcon);
    // A hidden window must be reachable through the tray.
    if (!form->Visible()) {
        EXPECT_TRUE(form->TrayIcon1->Active());
    }

    EXPECT_EQ(form->StopBut.Enabled(), e.listening);
    EXPECT_EQ(form->StartBut.Enabled(), !e.listening && !e.port.empty());
    if (e.listening) {
        const std::string bound = form->BinaryServer1.Port();
        EXPECT_EQ(form->StatusBar1.SimpleText(), " Listening on port: " + bound);
        ASSERT_NE(bound, "0");
        // It really listens there.
        auto client = ConnectTo(static_cast<uint16_t>(std::stoi(bound)));
        EXPECT_TRUE(RunUntil([&] { return form->BinaryServer1.ClientCount() == 1; }));
    } else {
        EXPECT_EQ(form->StatusBar1.SimpleText(), "Stopped.");
    }
}

INSTANTIATE_TEST_SUITE_P(app, CommandLine, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// A limit's value must be a whole number, 0 or more; anything else is a
// usage error that names the switch.
TEST(Switches, UsageErrorNamesTheLimitSwitchWithABadValue) {
    struct Row {
        std::vector<std::string> words;
        std::string error;  // empty: the line is fine
    };
    const auto bad = [](const char* sw, const char* value) {
        return std::string("Error: ") + sw + " needs a whole number of kilobytes per minute, 0 or more, not \"" +
               value + "\"";
    };
    const Row rows[] = {
        {{}, ""},
        {{"-P1080", "-GO", "-LIMSEND0", "-LIMRECV60"}, ""},
        {{"-limsend2147483647", "-LimRecv$10"}, ""},
        {{"-LIMSEND"}, bad("-LIMSEND", "")},
        {{"-LIMSENDabc"}, bad("-LIMSEND", "abc")},
        {{"-LIMRECV-5"}, bad("-LIMRECV", "-5")},
        {{"-P0", "-limrecv10k"}, bad("-LIMRECV", "10k")},
        {{"-LIMSEND2147483648"}, bad("-LIMSEND", "2147483648")},
        {{"-LIMSEND$FFFFFFFF"}, bad("-LIMSEND", "$FFFFFFFF")},  // -1 as the box reads it
        {{"-LIMSEND5", "-LIMRECV", "-LIMSENDx"}, bad("-LIMRECV", "")},  // the first bad word
    };
    for (const Row& r : rows) {
        std::string line;
        for (const auto& w : r.words) line += w + " ";
        for (bool withDialog : {false, true}) EXPECT_EQ(app::UsageError(r.words, withDialog), r.error) << line;
    }
}

// An empty -LOG leaves the name to the save dialog; where there is none it
// would tick the box and log nothing without a word, so it is a usage error.
TEST(Switches, AnEmptyLogNameIsAUsageErrorOnlyWithoutADialog) {
    const std::string needsName = "Error: -LOG needs a file name, as in -LOGproxy.log";
    struct Row {
        std::vector<std::string> words;
        std::string headless;    // without a dialog
        std::string withWindow;  // with the save dialog
    };
    const Row rows[] = {
        {{"-P0", "-GO", "-LOG"}, needsName, ""},
        {{"-log"}, needsName, ""},
        {{"-LOGproxy"}, "", ""},
        {{"-Log-"}, "", ""},
        {{"-LOG", "-LIMSENDx"}, needsName, "Error: -LIMSEND needs a whole number of kilobytes per minute, 0 or more, not \"x\""},
    };
    for (const Row& r : rows) {
        std::string line;
        for (const auto& w : r.words) line += w + " ";
        EXPECT_EQ(app::UsageError(r.words, false), r.headless) << line;
        EXPECT_EQ(app::UsageError(r.words, true), r.withWindow) << line;
    }
}

// A word is unknown only when no switch matches it by prefix and it is not
// the port after -RH; help and version come in the forms people type.
TEST(Switches, UnknownWordsHelpAndVersion) {
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> unknown;
        bool help, version;
    } rows[] = {
        {{"-P1080", "-GO", "-SOCKS5", "-SOCKS4A", "-ADDR127.0.0.1", "-NOGUI"}, {}, false, false},
        {{"-SOKS5"}, {"-SOKS5"}, false, false},
        {{"-socks5", "-Res", "-logx", "-PROXYPROTO", "-threads4"}, {}, false, false},  // case and prefix
        {{"-RH127.0.0.5", "1080", "1081"}, {"1081"}, false, false},                    // only the next word is its port
        {{"-RH127.0.0.5", "-SOKS5", "-SOKS5"}, {"-SOKS5"}, false, false},              // the port, then a word
        {{"-RH", "-RH", "1080"}, {}, false, false},
        {{"1080", "-RH"}, {"1080"}, false, false},
        {{"", "-", "--", "SOCKS5"}, {"", "-", "--", "SOCKS5"}, false, false},
        {{"--help"}, {}, true, false},
        {{"-h"}, {}, true, false},
        {{"-help"}, {}, true, false},
        {{"-H", "--HELP", "-hx"}, {"-H", "--HELP", "-hx"}, false, false},  // whole words, this case only
        {{"--version"}, {}, false, true},
        {{"-Version"}, {}, false, true},
        {{"--Version", "-V"}, {"--Version", "-V"}, false, false},
        {{"-HASHalice"}, {}, false, false},
    };
    for (const auto& r : rows) {
        std::string line;
        for (const auto& w : r.words) line += "'" + w + "' ";
        EXPECT_EQ(app::UnknownWords(r.words), r.unknown) << line;
        EXPECT_EQ(app::WantsHelp(r.words), r.help) << line;
        EXPECT_EQ(app::WantsVersion(r.words), r.version) << line;
    }
}

// -ADDR takes address literals only; -AUTH needs a file and -SOCKS5.
TEST(Switches, UsageErrorForAddressesAndLogins) {
    const auto addr = [](const char* value) {
        return std::string("Error: -ADDR needs an IPv4 or IPv6 address, such as 127.0.0.1 or ::1, not \"") + value + "\"";
    };
    const struct {
        std::vector<std::string> words;
        std::string error;
    } rows[] = {
        {{"-ADDR127.0.0.1"}, ""},
        {{"-addr::"}, ""},
        {{"-ADDR0.0.0.0", "-ADDR::1"}, ""},
        {{"-ADDR"}, addr("")},
        {{"-ADDRlocalhost"}, addr("localhost")},
        {{"-ADDR10.1"}, addr("10.1")},
        {{"-ADDR[::1]"}, addr("[::1]")},
        {{"-SOCKS5", "-AUTHusers"}, ""},
        {{"-auth/etc/users", "-socks5"}, ""},
        {{"-SOCKS5", "-AUTH"}, "Error: -AUTH needs the name of the login file, as -AUTH/etc/vantrelo/users"},
        {{"-AUTHusers"}, "Error: -AUTH needs -SOCKS5"},
    };
    for (const auto& r : rows) {
        std::string line;
        for (const auto& w : r.words) line += w + " ";
        for (bool withDialog : {false, true}) EXPECT_EQ(app::UsageError(r.words, withDialog), r.error) << line;
    }
}

// A login file that does not parse keeps the server from listening, and
// its message names the file and the line.
TEST_F(AppTest, BadLoginFileShowsItsLineAndDoesNotListen) {
    char dir[] = "/tmp/vantrelo-auth-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/users";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("# nobody yet\nalice\n", f);
    std::fclose(f);
    Create({"-P0", "-SOCKS5", "-AUTH" + path, "-GO"});
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{path + ", line 2: not a line of the form name:hash"});
    EXPECT_EQ(form->StatusBar1.SimpleText(), "Stopped.");
    EXPECT_TRUE(form->StartBut.Enabled());
    EXPECT_FALSE(form->StopBut.Enabled());
    std::remove(path.c_str());
    ::rmdir(dir);
}

// -GO on a port that is taken: the box during start-up, then a normal,
// stopped window.
TEST_F(AppTest, GoOnAPortInUseShowsTheErrorAndStaysStopped) {
    Listener taken;
    Create({"-P" + std::to_string(taken.Port()), "-GO"});
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{"Error 10048 (Address already in use) Binding Socket"});
    EXPECT_EQ(form->StatusBar1.SimpleText(), "Stopped.");
    EXPECT_TRUE(form->StartBut.Enabled());
    EXPECT_FALSE(form->StopBut.Enabled());
    EXPECT_TRUE(form->Visible());
}

}  // namespace
}  // namespace apptest
