// The controls and texts through start-up, Start, Stop and Exit.
#include "support/Window.h"

#include "trayicon/TrayIcon.h"

namespace apptest {
using namespace vtest;
namespace {

// Snapshot of what the window shows, compared as a whole so that each step checks the controls it
// should leave alone as well as those it changes. The bools hold Enabled() results. It is filled
// by position, so a new field needs the same place in every initializer, and must be added to both
// operators below.
struct State {
    std::string status, title, tip;
    bool start, stop, port, log, socks, timer;
};

// Lets a failed EXPECT_EQ print both snapshots in readable form; the bools appear as 1 or 0.
std::ostream& operator<<(std::ostream& os, const State& s) {
    return os << "status '" << s.status << "' title '" << s.title << "' tip '" << s.tip << "' start " << s.start
              << " stop " << s.stop << " port " << s.port << " log " << s.log << " socks " << s.socks << " timer "
              << s.timer;
}

bool operator==(const State& a, const State& b) {
    return a.status == b.status && a.title == b.title && a.tip == b.tip && a.start == b.start && a.stop == b.stop &&
           a.port == b.port && a.log == b.log && a.socks == b.socks && a.timer == b.timer;
}

using Lifecycle = AppTest;

TEST_F(Lifecycle, ControlsAndTextsFollowStartAndStop) {
    Create();
    auto now = [&] {
        return State{form->StatusBar1.SimpleText(), app.Title(),
                     form->ToolTip(),              form->StartBut.Enabled(),
                     form->StopBut.Enabled(),      form->LocalPort.Enabled(),
                     form->LogChk.Enabled(),       form->SOCKSChk.Enabled(),
                     form->Timer1.Enabled()};
    };
    // Start is enabled here because the port edit holds text; with an empty edit the expected
    // state differs in that one flag.
    const State stopped{"Stopped.", "Vantrelo", "Vantrelo", true, false, true, true, true, false};
    // The steps capture this by reference: a start step fills it in, and its expectation reads it
    // afterwards.
    std::string listening;  // known once bound
    struct Step {
        const char* what;
        std::function<void()> act;
        std::function<State()> expect;
    };
    // The steps share one form and build on each other, so their order matters: "stop" expects
    // Start enabled because the edit still holds the "0" typed before.
    const Step steps[] = {
        {"start-up", [] {}, [&] { return State{"Stopped.", "Vantrelo", "Vantrelo", false, false, true, true, true, false}; }},
        {"port typed", [&] { form->LocalPort.SetText("0"); }, [&] { return stopped; }},
        {"port cleared", [&] { form->LocalPort.SetText(""); },
         [&] { return State{"Stopped.", "Vantrelo", "Vantrelo", false, false, true, true, true, false}; }},
        {"start",
         [&] {
             // Port 0 lets the system pick a free port, so the expected text is built from the
             // port read back after the click.
             form->LocalPort.SetText("0");
             app.RunHandler([&] { form->StartBut.Click(); });
             listening = " Listening on port: " + form->BinaryServer1.Port();
         },
         [&] { return State{listening, "Vantrelo", "Vantrelo", false, true, false, false, false, true}; }},
        {"stop", [&] { app.RunHandler([&] { form->StopBut.Click(); }); }, [&] { return stopped; }},
        {"start again",
         [&] {
             // The edit still says 0, so this bind may get another port and the text is built
             // anew.
             app.RunHandler([&] { form->StartBut.Click(); });
             listening = " Listening on port: " + form->BinaryServer1.Port();
         },
         [&] { return State{listening, "Vantrelo", "Vantrelo", false, true, false, false, false, true}; }},
        {"stop again", [&] { app.RunHandler([&] { form->StopBut.Click(); }); }, [&] { return stopped; }},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(now(), s.expect()) << s.what;
    }
    // Both sides of the comparison above use Port(), so a port left at 0 would pass there; this
    // catches it.
    EXPECT_NE(listening, " Listening on port: 0");
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
    EXPECT_EQ(form->Caption(), "Vantrelo");
}

TEST_F(Lifecycle, StartOnAPortInUseShowsTheErrorAndStartStaysEnabled) {
    // Holds its port until the test ends, so the bind on the same number must fail.
    Listener taken;
    Create({"-P" + std::to_string(taken.Port())});
    app.RunHandler([&] { form->StartBut.Click(); });
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{"Error 10048 (Address already in use) Binding Socket"});
    EXPECT_TRUE(form->StartBut.Enabled());
    EXPECT_FALSE(form->StopBut.Enabled());
    EXPECT_TRUE(form->LocalPort.Enabled());
    EXPECT_FALSE(form->Timer1.Enabled());
    EXPECT_EQ(form->StatusBar1.SimpleText(), "Stopped.");
}

TEST_F(Lifecycle, ExitWhileListeningEndsWithoutTeardownOrCloseLine) {
    TempCwd dir;
    const std::string log = dir.File("exit.log");
    CreateListening(log);
    Listener dst;
    Pair p = OpenPair(dst);
    // Exit must leave this text as it is, where a Stop would have changed it to "Stopped."
    const std::string before = form->StatusBar1.SimpleText();
    app.RunHandler([&] { form->ExitBut.Click(); });
    EXPECT_TRUE(app.Terminated());
    EXPECT_FALSE(form->Visible());
    EXPECT_EQ(form->StatusBar1.SimpleText(), before);
    // Destroying the form before the log is read means that a line written during destruction
    // would be caught too.
    form.reset();
    // The open line and the connect line only: no close line, no relay line.
    const std::string text = ReadFile(log);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind("Open LogFile: ", 0), 0u) << text;
    EXPECT_NE(text.find("**Connect**\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Close"), std::string::npos) << text;
    EXPECT_EQ(text.find("Closed"), std::string::npos) << text;
}

}  // namespace
}  // namespace apptest
