// The real program on a real X server (Xvfb), with and without a
// notification area (trayer), looked at and clicked from outside with the
// X tools. Skipped where those programs are not installed.
#include "QtHarness.h"
#include "ui/qt/GraphWidget.h"

#include "trayicon/TrayIcon.h"
#include "trayicon/qt/QtNotificationArea.h"

#include <QImage>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool Installed(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Where a child finds no session bus: the desktop's own must not answer.
const char* const kNoBus = "unix:path=/nonexistent/vantrelo-no-bus";

// A process of the test's own; ended by its id. It sees the given session
// bus, or none, and writes its output to out, or nowhere.
class Child {
public:
    Child(std::vector<std::string> argv, const std::string& display, int keepFd = -1, const std::string& bus = "",
          int out = -1) {
        pid_ = fork();
        if (pid_ != 0) return;
        setenv("DISPLAY", display.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.empty() ? kNoBus : bus.c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(out >= 0 ? out : null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keepFd) close(fd);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    ~Child() { Stop(); }
    pid_t Pid() const { return pid_; }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool Running() {
        if (pid_ <= 0) return false;
        if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = -1;  // reaped: its id may be anybody's now
        return false;
    }
    // The exit status once the program ends by itself; -1 when a signal
    // ended it or it is still running at the deadline.
    int Wait(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// A line a child writes, read with a deadline.
bool ReadLine(int fd, std::string& line, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    line.clear();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        char c;
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1 || read(fd, &c, 1) != 1)
            return false;
        if (c == '\n') return true;
        line += c;
    }
}

// Xvfb on a display number of this process's own range. With
// -displayfd alone Xvfb picks the lowest free number, and one that another
// test's server is just giving up can lose its socket to that server's
// cleanup; an explicit number is locked before its socket is made.
// -noreset: by default the server resets when its last client leaves, and
// a client that connects during the reset (trayer, just after one of the
// test's xwininfo calls) is refused: "cannot open display".
class XServer {
public:
    explicit XServer(const std::string& screen = "640x480x24") {
        static int next = 0;
        const int base = 1000 + static_cast<int>(getpid() % 400) * 64;
        for (int attempt = 0; attempt < 8 && display_.empty(); ++attempt) {
            const std::string number = std::to_string(base + next++ % 64);
            int fds[2];
            if (pipe(fds) != 0) return;
            server_.emplace(std::vector<std::string>{"Xvfb", ":" + number, "-displayfd", std::to_string(fds[1]),
                                                     "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                            "", fds[1]);
            close(fds[1]);
            // A number in use makes Xvfb end without writing one.
            std::string line;
            if (ReadLine(fds[0], line, 10s) && line == number) display_ = ":" + number;
            else server_.reset();
            close(fds[0]);
        }
    }
    const std::string& Display() const { return display_; }

private:
    std::optional<Child> server_;
    std::string display_;
};

// A session bus of the test's own (dbus-daemon), on which nothing is
// started on demand.
class SessionBus {
public:
    SessionBus() {
        int fds[2];
        if (pipe(fds) != 0) return;
        daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" VANTRELO_BUS_CONFIG,
                                                 "--print-address=" + std::to_string(fds[1])},
                        "", fds[1]);
        close(fds[1]);
        if (!ReadLine(fds[0], address_, 10s)) address_.clear();
        close(fds[0]);
    }
    const std::string& Address() const { return address_; }

private:
    std::optional<Child> daemon_;
    std::string address_;
};

// The tests' StatusNotifierWatcher on a bus, with the lines it writes.
class NotifierWatcher {
public:
    explicit NotifierWatcher(const SessionBus& bus, std::vector<std::string> switches = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        out_ = fds[0];
        switches.insert(switches.begin(), VANTRELO_SNI_WATCHER);
        child_.emplace(switches, "", -1, bus.Address(), fds[1]);
        close(fds[1]);
    }
    ~NotifierWatcher() {
        Stop();
        if (out_ >= 0) close(out_);
    }
    // What follows prefix on the next line that starts with it.
    std::optional<std::string> Next(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        while (out_ >= 0 && ReadLine(out_, line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     deadline - std::chrono::steady_clock::now())))
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        return std::nullopt;
    }
    void Stop() {
        if (child_) child_->Stop();
    }

private:
    std::optional<Child> child_;
    int out_ = -1;
};

std::string Output(const std::string& display, const std::string& command) {
    std::string full = "DISPLAY=" + display + " " + command + " 2>/dev/null";
    FILE* f = popen(full.c_str(), "r");
    if (!f) return {};
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    pclose(f);
    return out;
}

// Generous: with the whole suite running at once, a window can take many
// seconds to be mapped.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        // Polling another process's windows: nothing announces them.
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

struct XWindow {
    std::string id;
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
};

// The first window in the tree whose line matches, with its state.
// A line of "xwininfo -tree": a window's id, then its name and class.
struct TreeLine {
    std::string id, name, cls;
};

std::optional<TreeLine> ParseTreeLine(const std::string& l) {
    size_t at = l.find("0x");
    if (at == std::string::npos) return std::nullopt;
    TreeLine t;
    size_t end = l.find_first_not_of("0123456789abcdefx", at);
    t.id = l.substr(at, end - at);
    size_t q1 = l.find('"', end), q2 = q1 == std::string::npos ? q1 : l.find("\": (", q1 + 1);
    if (q2 == std::string::npos) return std::nullopt;
    t.name = l.substr(q1 + 1, q2 - q1 - 1);
    size_t close = l.find(')', q2 + 4);
    t.cls = close == std::string::npos ? std::string() : l.substr(q2 + 4, close - q2 - 4);
    return t;
}

// A number after "key:" in xwininfo's report.
int Field(const std::string& info, const std::string& key) {
    size_t at = info.find(key + ":");
    return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + key.size() + 1);
}

using Match = std::function<bool(const TreeLine&)>;

// The first window in the tree that matches, with its state.
std::optional<XWindow> Find(const std::string& display, const Match& match) {
    std::stringstream tree(Output(display, "xwininfo -root -tree"));
    for (std::string l; std::getline(tree, l);) {
        auto t = ParseTreeLine(l);
        if (!t || !match(*t)) continue;
        XWindow w;
        w.id = t->id;
        std::string info = Output(display, "xwininfo -id " + w.id);
        w.viewable = info.find("IsViewable") != std::string::npos;
        w.x = Field(info, "Absolute upper-left X");
        w.y = Field(info, "Absolute upper-left Y");
        w.width = Field(info, "Width");
        w.height = Field(info, "Height");
        return w;
    }
    return std::nullopt;
}

// The main window has the caption as its title; the tray icon's window is
// named after the program.
const Match kMainWindow = [](const TreeLine& t) {
    return t.name.rfind("Vantrelo", 0) == 0 && t.cls.rfind("\"vantrelo\"", 0) == 0;
};
const Match kTrayIcon = [](const TreeLine& t) { return t.name == "vantrelo" && t.cls.rfind("\"vantrelo\"", 0) == 0; };
Match Named(const std::string& name, const std::string& cls) {
    return [=](const TreeLine& t) { return t.name == name && t.cls == cls; };
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"Xvfb", "xwininfo", "xdotool"})
            if (!Installed(p)) GTEST_SKIP() << p << " is not installed";
    }
};

TEST_F(Desktop, TrayAndMinHideTheWindowInTheTrayUntilTheIconIsDoubleClicked) {
    if (!Installed("trayer")) GTEST_SKIP() << "trayer is not installed";
    XServer x;
    ASSERT_FALSE(x.Display().empty());
    Child tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
               x.Display());
    // trayer owns the tray's selection before it shows its panel.
    ASSERT_TRUE(WaitUntil([&] { return Find(x.Display(), Named("panel", "\"panel\" \"trayer\"")).value_or(XWindow{}).viewable; }));

    Child program({VANTRELO_BINARY, "-TRAY", "-MIN"}, x.Display());
    std::optional<XWindow> icon;
    ASSERT_TRUE(WaitUntil([&] {
        icon = Find(x.Display(), kTrayIcon);
        return icon && icon->viewable && icon->width > 0;
    })) << "no icon in the tray";
    auto main = Find(x.Display(), kMainWindow);
    EXPECT_FALSE(main && main->viewable) << "the window should be hidden in the tray";

    // A loaded machine can stretch the two clicks past the double-click
    // time: then the pair is clicked again, at where the icon is now.
    auto doubleClick = [&] {
        auto now = Find(x.Display(), kTrayIcon);
        if (!now) return;
        std::string at = std::to_string(now->x + now->width / 2) + " " + std::to_string(now->y + now->height / 2);
        Output(x.Display(), "xdotool mousemove " + at + " click --repeat 2 --delay 80 1");
    };
    bool back = false;
    for (int attempt = 0; attempt < 5 && !back; ++attempt) {
        doubleClick();
        back = WaitUntil(
            [&] {
                main = Find(x.Display(), kMainWindow);
                return main && main->viewable;
            },
            attempt < 4 ? 5s : 30s);
    }
    EXPECT_TRUE(back) << "a double click brings the window back";
    EXPECT_TRUE(WaitUntil([&] { return !Find(x.Display(), kTrayIcon); })) << "and takes the icon away";
    EXPECT_TRUE(program.Running());
}

TEST_F(Desktop, TrayQuittingWhileTheWindowIsInItGivesTheWindowBack) {
    if (!Installed("trayer")) GTEST_SKIP() << "trayer is not installed";
    XServer x;
    ASSERT_FALSE(x.Display().empty());
    Child tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
               x.Display());
    ASSERT_TRUE(WaitUntil([&] { return Find(x.Display(), Named("panel", "\"panel\" \"trayer\"")).value_or(XWindow{}).viewable; }));
    Child program({VANTRELO_BINARY, "-TRAY", "-MIN"}, x.Display());
    ASSERT_TRUE(WaitUntil([&] {
        auto icon = Find(x.Display(), kTrayIcon);
        return icon && icon->viewable;
    })) << "no icon in the tray";

    tray.Stop();
    EXPECT_TRUE(WaitUntil([&] {
        auto main = Find(x.Display(), kMainWindow);
        return main && main->viewable && main->width == 301;
    })) << "the window comes back when its tray is gone";
    EXPECT_TRUE(program.Running());
}

// The D-Bus tray: a session bus of the test's own with a StatusNotifierWatcher
// on it that says a host shows the items, so Qt takes its StatusNotifierItem
// tray for the icon. Such a host activates an item; it never double-clicks.
class StatusNotifierDesktop : public Desktop {
protected:
    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped()) return;
        for (const char* p : {"dbus-daemon", "dbus-send"})
            if (!Installed(p)) GTEST_SKIP() << p << " is not installed";
        ASSERT_FALSE(x.Display().empty());
        ASSERT_FALSE(bus.Address().empty()) << "no session bus";
        watcher.emplace(bus);
        ASSERT_TRUE(watcher->Next("ready")) << "no watcher on the bus";
    }
    // The program minimised into the tray: its item is registered with the
    // watcher, and the window is not shown.
    void StartInTray() {
        program.emplace(std::vector<std::string>{VANTRELO_BINARY, "-TRAY", "-MIN"}, x.Display(), -1, bus.Address());
        item = watcher->Next("item ").value_or("");
        ASSERT_FALSE(item.empty()) << "the icon did not register with the watcher";
        auto main = Find(x.Display(), kMainWindow);
        EXPECT_FALSE(main && main->viewable) << "the window should be hidden in the tray";
    }
    bool WindowBack() {
        return WaitUntil([&] {
            auto main = Find(x.Display(), kMainWindow);
            return main && main->viewable && main->width == 301;
        });
    }

    XServer x;
    SessionBus bus;
    std::optional<NotifierWatcher> watcher;
    std::optional<Child> program;
    std::string item;  // the icon's name on the bus
};

TEST_F(StatusNotifierDesktop, TheHostsActivationBringsTheWindowBack) {
    ASSERT_NO_FATAL_FAILURE(StartInTray());
    std::string reply = Output(x.Display(), "dbus-send --bus='" + bus.Address() + "' --print-reply --dest=" + item +
                                                " /StatusNotifierItem org.kde.StatusNotifierItem.Activate int32:10 int32:10");
    EXPECT_NE(reply.find("method return"), std::string::npos) << reply;
    EXPECT_TRUE(WindowBack()) << "an activation is what brings the window back here";
    EXPECT_TRUE(watcher->Next("gone " + item)) << "and the icon leaves";
    EXPECT_TRUE(program->Running());
}

TEST_F(StatusNotifierDesktop, TheWatcherQuittingWhileTheWindowIsInItGivesTheWindowBack) {
    ASSERT_NO_FATAL_FAILURE(StartInTray());
    watcher->Stop();
    EXPECT_TRUE(WindowBack());
    EXPECT_TRUE(program->Running());
}

// The Qt notification area itself on a session bus of the test's own, as
// on X11 (Qt's tray here is the offscreen platform's, which has none): the
// tray Qt takes at the first question is the one followed, and the watcher
// is followed without the loop waiting on it.
class StatusNotifierBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Installed("dbus-daemon") || !Installed("dbus-send")) GTEST_SKIP() << "no dbus-daemon or dbus-send";
        ASSERT_FALSE(bus.Address().empty()) << "no session bus";
    }
    void StartWatcher(std::vector<std::string> switches = {}) {
        watcher.emplace(bus, switches);
        ASSERT_TRUE(watcher->Next("ready")) << "no watcher on the bus";
    }
    // The area on the test's bus, with the icon the window would have.
    void StartArea() {
        area.emplace(loop);
        area->UseBus(bus.Address());
        tray.emplace(&*area, loop);
        tray->OnClick = [&](trayicon::TTrayIcon*) { events.push_back("click"); };
        tray->OnDblClick = [&](trayicon::TTrayIcon*) { events.push_back("double"); };
        tray->SetToolTip("Vantrelo");
    }
    // What a single click on the icon becomes.
    std::string Click() {
        events.clear();
        tray->SetActive(true);
        if (!area->Icon()) return "no icon";
        emit area->Icon()->activated(QSystemTrayIcon::Trigger);
        bool done = qttest::WaitFor([&] { return !events.empty(); });
        tray->SetActive(false);
        return done ? events.front() : "nothing";
    }
    void TearDown() override {
        tray.reset();
        area.reset();
    }

    SessionBus bus;
    std::optional<NotifierWatcher> watcher;
    net::EventLoop loop;
    ui::TApplication app{loop};
    ui::TQtFrontEnd gui{app};  // runs the loop under Qt
    std::optional<trayicon::TQtNotificationArea> area;
    std::optional<trayicon::TTrayIcon> tray;
    std::vector<std::string> events;
};

TEST_F(StatusNotifierBus, AHostThatComesAfterQtTookTheXEmbedTrayIsNotHiddenInto) {
    StartArea();  // no watcher: Qt takes the XEmbed tray, which is not there
    EXPECT_FALSE(tray->Available());
    ASSERT_NO_FATAL_FAILURE(StartWatcher());
    ASSERT_TRUE(qttest::WaitFor([&] { return area->Host(); })) << "the host is followed";
    EXPECT_FALSE(tray->Available()) << "Qt's icon would be an XEmbed one, with no tray to show it";
    EXPECT_EQ(Click(), "click") << "a single click on an XEmbed icon stays one";
}

TEST_F(StatusNotifierBus, TheDBusTrayQtTookIsFollowedAndKeepsItsClicks) {
    ASSERT_NO_FATAL_FAILURE(StartWatcher());
    StartArea();
    ASSERT_TRUE(qttest::WaitFor([&] { return tray->Available(); }));
    EXPECT_EQ(Click(), "double");

    watcher.reset();  // the host goes: no XEmbed tray is taken in its place
    ASSERT_TRUE(qttest::WaitFor([&] { return !tray->Available(); }));
    EXPECT_EQ(Click(), "double") << "Qt's icon is still the D-Bus one";

    ASSERT_NO_FATAL_FAILURE(StartWatcher());  // and comes back
    EXPECT_TRUE(qttest::WaitFor([&] { return tray->Available(); }));
}

TEST_F(StatusNotifierBus, AWatcherThatDoesNotAnswerDoesNotHoldUpTheLoop) {
    ASSERT_NO_FATAL_FAILURE(StartWatcher({"--hold"}));
    StartArea();
    ASSERT_TRUE(watcher->Next("asked")) << "the area asks whether a host is there";
    EXPECT_FALSE(tray->Available()) << "no answer, no tray";

    // The question stands; the loop goes on meanwhile.
    struct Marker : net::MessageTarget {
        bool seen = false;
        void HandleMessage(unsigned, uintptr_t, intptr_t) override { seen = true; }
    } marker;
    net::RegId id = loop.RegisterTarget(&marker);
    loop.PostMessage(id, 1, 0, 0);
    EXPECT_TRUE(qttest::WaitFor([&] { return marker.seen; }));
    loop.UnregisterTarget(id);
    EXPECT_FALSE(area->HostKnown()) << "the marker ran while the question was still open";

    // The answer to that same question, late, still counts.
    std::string reply = Output("", "dbus-send --bus='" + bus.Address() +
                                       "' --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher "
                                       "org.kde.StatusNotifierWatcher.RegisterStatusNotifierHost string:test");
    EXPECT_NE(reply.find("method return"), std::string::npos) << reply;
    EXPECT_TRUE(qttest::WaitFor([&] { return area->Host() && tray->Available(); }));
}

TEST_F(Desktop, WithoutATrayTheWindowStaysReachable) {
    XServer x;
    ASSERT_FALSE(x.Display().empty());
    Child program({VANTRELO_BINARY, "-TRAY", "-MIN"}, x.Display());
    EXPECT_TRUE(WaitUntil([&] {
        auto main = Find(x.Display(), kMainWindow);
        return main && main->viewable && main->width == 301 && main->height == 387;
    }));
    EXPECT_FALSE(Find(x.Display(), kTrayIcon));
    EXPECT_TRUE(program.Running());
}

// A command line the window cannot take: a box instead of the window, and
// once the box is closed the program ends with status 2, as without one.
TEST_F(Desktop, ABadLimitValueShowsABoxAndEndsWithStatusTwo) {
    XServer x;
    ASSERT_FALSE(x.Display().empty());
    Child program({VANTRELO_BINARY, "-P0", "-GO", "-LIMSENDabc"}, x.Display());
    // The box has the application's title; the window would have its caption.
    std::optional<XWindow> box;
    ASSERT_TRUE(WaitUntil([&] {
        box = Find(x.Display(), [](const TreeLine& t) {
            return t.name == "Vantrelos" && t.cls.rfind("\"vantrelo\"", 0) == 0;
        });
        return box && box->viewable;
    })) << "no box";
    EXPECT_FALSE(Find(x.Display(), [](const TreeLine& t) { return t.name == "Vantrelo"; })) << "no window";
    // A key pressed before the box took the focus is lost: press it again.
    int status = -1;
    for (int i = 0; i < 5 && status == -1; ++i) {
        Output(x.Display(), "xdotool windowfocus --sync " + box->id + " key Return");
        status = program.Wait(2s);
    }
    EXPECT_EQ(status, 2);
}

std::string FileText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The last line of a log, without its line end.
std::string LastLine(const std::string& text) {
    if (text.size() < 2) return {};
    size_t end = text.size() - 2, start = text.rfind("\r\n", end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 2, end - (start == std::string::npos ? 0 : start + 2));
}

// SIGHUP reopens the window's log under its name, and a logout's SIGTERM
// ends the program as Exit does, but with the log closed by its line and
// status 0.
TEST_F(Desktop, HangupReopensTheLogAndSigtermEndsWithTheCloseLine) {
    XServer x;
    ASSERT_FALSE(x.Display().empty());
    char tmpl[] = "/tmp/vantrelo-desktop-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl, log = dir + "/window.log";
    Child program({VANTRELO_BINARY, "-P0", "-GO", "-LOG" + log}, x.Display());
    ASSERT_TRUE(WaitUntil([&] {
        auto main = Find(x.Display(), kMainWindow);
        return main && main->viewable && FileText(log).rfind("Open LogFile: ", 0) == 0;
    }));
    ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(kill(program.Pid(), SIGHUP), 0);
    EXPECT_TRUE(WaitUntil([&] { return FileText(log).rfind("Open LogFile: ", 0) == 0; })) << "no new log";
    EXPECT_EQ(LastLine(FileText(log + ".1")).rfind("Close Logfile: ", 0), 0u);
    EXPECT_TRUE(program.Running()) << "SIGHUP ended the program";

    ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
    EXPECT_EQ(program.Wait(20s), 0);
    EXPECT_EQ(LastLine(FileText(log)).rfind("Close Logfile: ", 0), 0u) << FileText(log);
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A free port on 127.0.0.1 for the program to listen on.
uint16_t FreePort() {
    vtest::Listener s;
    return s.Port();
}

// The README's picture: the window listening with one pair connected,
// taken from the X server as the user would see it.
TEST_F(Desktop, ScreenshotOfTheWindowListeningWithOnePair) {
    if (!Installed("import")) GTEST_SKIP() << "ImageMagick's import is not installed";
    XServer x;
    ASSERT_FALSE(x.Display().empty());
    const uint16_t port = FreePort();
    Child program({VANTRELO_BINARY, "-P" + std::to_string(port), "-GO"}, x.Display());
    ASSERT_TRUE(WaitUntil([&] {
        auto main = Find(x.Display(), kMainWindow);
        return main && main->viewable;
    }));

    vtest::Listener dst;
    std::unique_ptr<vtest::Peer> client;
    ASSERT_TRUE(WaitUntil([&] {
        client = vtest::ConnectTo(port);
        return vtest::Established(client->Fd());  // or not listening yet
    }));
    client->Send(vtest::Request(dst.Port()));
    std::unique_ptr<vtest::Peer> out;
    ASSERT_TRUE(WaitUntil([&] {
        if (!out) out = dst.Accept();
        client->Pump();
        return out && client->In.size() >= 8;
    }));
    EXPECT_EQ(client->In[1], 90);
    client->Send("GET / HTTP/1.0\r\n\r\n");
    out->Send("HTTP/1.0 200 OK\r\n\r\nhello");
    std::optional<XWindow> main;
    ASSERT_TRUE(WaitUntil([&] {
        main = Find(x.Display(), [](const TreeLine& t) {
            return t.name == "Vantrelo (1 Client(s))" && kMainWindow(t);
        });
        return main && main->viewable;
    })) << "the task bar's title counts the pair";

    const std::string file = VANTRELO_SCREENSHOT;
    std::remove(file.c_str());
    Output(x.Display(), "import -window " + main->id + " " + file);
    QImage shot(QString::fromStdString(file));
    EXPECT_EQ(shot.size(), QSize(301, 387)) << file;
    EXPECT_TRUE(program.Running());
}

// The traffic strip of -GRAPH on a real X server, while both directions
// move and the limit towards clients is on; its picture is the README's
// second one.
TEST_F(Desktop, TheGraphStripShowsBothDirectionsDuringALimitedTransfer) {
    if (!Installed("import")) GTEST_SKIP() << "ImageMagick's import is not installed";
    XServer x("640x600x24");  // the grown window is taller than 480
    ASSERT_FALSE(x.Display().empty());
    // A port free a moment ago may be taken by the time the program
    // listens (other tests run beside this one): then another one.
    std::optional<Child> program;
    std::optional<XWindow> main;
    std::unique_ptr<vtest::Peer> client;
    for (int attempt = 0; attempt < 3 && !client; ++attempt) {
        const uint16_t port = FreePort();
        // 1200 KPM: 20 KiB/s towards the client.
        program.reset();
        program.emplace(std::vector<std::string>{VANTRELO_BINARY, "-P" + std::to_string(port), "-GO", "-GRAPH",
                                                 "-LIMRECV1200"},
                        x.Display());
        ASSERT_TRUE(WaitUntil([&] {
            main = Find(x.Display(), kMainWindow);
            return main && main->viewable;
        }));
        if (!WaitUntil(
                [&] {
                    client = vtest::ConnectTo(port);
                    return vtest::Established(client->Fd());
                },
                5s))
            client.reset();
    }
    ASSERT_TRUE(client) << "the program did not listen";
    EXPECT_EQ(main->width, 301);
    EXPECT_EQ(main->height, 489) << "the window grows by the strip";

    vtest::Listener dst;
    client->Send(vtest::Request(dst.Port()));
    std::unique_ptr<vtest::Peer> out;
    ASSERT_TRUE(WaitUntil([&] {
        if (!out) out = dst.Accept();
        client->Pump();
        return out && client->In.size() >= 8;
    }));
    ASSERT_EQ(client->In[1], 90);
    // Six seconds of paced traffic: 40 KiB/s out, 15 KiB/s back, under the limit.
    const std::string up(4096, 'u'), down(1536, 'd');
    for (int step = 0; step < 60; ++step) {
        client->SendSome(up.data(), up.size());
        out->SendSome(down.data(), down.size());
        std::this_thread::sleep_for(100ms);  // the pace of the transfer, not a wait for an event
        client->Pump();
        out->Pump();
        client->In.clear();
        out->In.clear();
    }
    const std::string file = VANTRELO_GRAPH_SCREENSHOT;
    std::remove(file.c_str());
    Output(x.Display(), "import -window " + main->id + " " + file);
    QImage shot(QString::fromStdString(file));
    ASSERT_EQ(shot.size(), QSize(301, 489)) << file;
    // The strip beneath the table: pixels of both lines' colours.
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
               std::abs(a.blue() - b.blue()) < 40;
    };
    int first = 0, second = 0;
    for (int y = 362; y < 462; ++y)
        for (int x0 = 0; x0 < 299; ++x0) {
            QColor c = shot.pixelColor(x0, y);
            first += near(c, ui::TGraphWidget::FirstColor());
            second += near(c, ui::TGraphWidget::SecondColor());
        }
    EXPECT_GT(first, 30) << file;
    EXPECT_GT(second, 30) << file;
    EXPECT_TRUE(program->Running());
}

// -CONTROL on a real X server: a right click on a connection's row opens
// the table's menu; the window with it open is the README's third picture.
TEST_F(Desktop, ARightClickOnARowOpensTheTablesMenu) {
    if (!Installed("import")) GTEST_SKIP() << "ImageMagick's import is not installed";
    XServer x;
    ASSERT_FALSE(x.Display().empty());
    const uint16_t port = FreePort();
    Child program({VANTRELO_BINARY, "-P" + std::to_string(port), "-GO", "-CONTROL"}, x.Display());
    std::optional<XWindow> main;
    ASSERT_TRUE(WaitUntil([&] {
        main = Find(x.Display(), kMainWindow);
        return main && main->viewable;
    }));
    vtest::Listener dst;
    std::unique_ptr<vtest::Peer> client;
    ASSERT_TRUE(WaitUntil([&] {
        client = vtest::ConnectTo(port);
        return vtest::Established(client->Fd());
    }));
    client->Send(vtest::Request(dst.Port()));
    std::unique_ptr<vtest::Peer> out;
    ASSERT_TRUE(WaitUntil([&] {
        if (!out) out = dst.Accept();
        client->Pump();
        return out && client->In.size() >= 8;
    }));
    client->Send("GET / HTTP/1.0\r\n\r\n");
    out->Send("HTTP/1.0 200 OK\r\n\r\nhello");
    ASSERT_TRUE(WaitUntil([&] {
        main = Find(x.Display(), [](const TreeLine& t) { return t.name == "Vantrelo (1 Client(s))" && kMainWindow(t); });
        return main && main->viewable;
    }));
    ASSERT_EQ(main->width, 429);
    // The first row: beneath the table's header, 208 down in the window.
    const std::string at = std::to_string(main->x + 40) + " " + std::to_string(main->y + 208 + 17 + 8);
    // The menu: a window of the program's other than the main one, shown.
    auto shownMenu = [&]() -> std::optional<XWindow> {
        std::stringstream tree(Output(x.Display(), "xwininfo -root -tree"));
        for (std::string l; std::getline(tree, l);) {
            auto t = ParseTreeLine(l);
            if (!t || t->id == main->id || t->cls.rfind("\"vantrelo\"", 0) != 0) continue;
            auto w = Find(x.Display(), [&](const TreeLine& o) { return o.id == t->id; });
            if (w && w->viewable && w->height > 40) return w;
        }
        return std::nullopt;
    };
    Output(x.Display(), "xdotool mousemove " + at + " click 3");
    std::optional<XWindow> menu;
    ASSERT_TRUE(WaitUntil([&] { return (menu = shownMenu()).has_value(); }))
        << Output(x.Display(), "xwininfo -root -tree");
    EXPECT_GT(menu->height, 40);
    const std::string file = VANTRELO_MENU_SCREENSHOT;
    std::remove(file.c_str());
    Output(x.Display(), "import -window root -crop " + std::to_string(main->width) + "x" +
                            std::to_string(main->height) + "+" + std::to_string(main->x) + "+" +
                            std::to_string(main->y) + " +repage " + file);
    QImage shot(QString::fromStdString(file));
    EXPECT_EQ(shot.size(), QSize(429, 387)) << file;
    EXPECT_TRUE(program.Running());
}

}  // namespace
