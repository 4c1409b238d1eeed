#include "ui/headless/HeadlessFrontEnd.h"

#include "ui/Application.h"
#include "ui/SaveDialog.h"
#include "ui/StatusBar.h"

#include "net/EventLoop.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <pty.h>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace ui;

// A pipe whose written bytes can be read back without blocking.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        close(r);
        close(w);
    }
    std::string Take() const {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

struct uiHeadless : ::testing::Test {
    net::EventLoop loop;
    TApplication app{loop};
    Pipe in, out, err;
    std::unique_ptr<THeadlessFrontEnd> fe =
        std::make_unique<THeadlessFrontEnd>(app, THeadlessStreams{in.r, out.w, err.w});

    bool WaitFor(const std::function<bool()>& pred) {
        return loop.WaitUntil(pred, std::chrono::steady_clock::now() + 10s);
    }
};

TEST_F(uiHeadless, PrintsEveryChangeOfTheStatusLineFromTheFirstTextOn) {
    TStatusBar bar;
    bar.SetSimpleText("Stopped.");  // before watching: still printed
    fe->WatchStatusBar(bar);
    for (const char* t : {"Stopped.", " Listening on port: 1080 ", "1 Client(s) connected", "", "Stopped."})
        bar.SetSimpleText(t);
    bar.SetWidth(299);
    EXPECT_EQ(out.Take(), "Stopped.\n Listening on port: 1080 \n1 Client(s) connected\n\nStopped.\n");

    // Only the bar watched last is the status line.
    TStatusBar other;
    fe->WatchStatusBar(other);
    bar.SetSimpleText("old bar");
    other.SetSimpleText("Stopped.");
    EXPECT_EQ(out.Take(), "Stopped.\n");
}

TEST_F(uiHeadless, EitherTheBarOrTheFrontEndMayGoFirst) {
    auto bar = std::make_unique<TStatusBar>();
    fe->WatchStatusBar(*bar);
    fe.reset();
    bar->SetSimpleText("Stopped.");  // nobody to print it
    bar.reset();
    EXPECT_EQ(out.Take(), "");
}

TEST_F(uiHeadless, MessageBoxesGoToStandardErrorAndTheApplicationUsesThem) {
    app.ShowMessage("Error opening OK_HOSTS.TXT.");
    app.HandleException(std::make_exception_ptr(std::runtime_error("File access denied")));
    EXPECT_EQ(err.Take(), "Error opening OK_HOSTS.TXT.\nFile access denied\n");
    EXPECT_EQ(out.Take(), "");
}

TEST_F(uiHeadless, InputBoxWithoutATerminalIsCancelled) {
    ASSERT_EQ(write(in.w, "10.0.0.5\n", 9), 9);
    EXPECT_EQ(app.InputBox("Pladix SOCKS Configuration", "Enter SOCKS host ip:", ""), "");
    EXPECT_EQ(in.Take(), "10.0.0.5\n");  // left unread
    EXPECT_EQ(err.Take(), "");
}

TEST_F(uiHeadless, SaveDialogIsAnsweredByThePresetName) {
    TSaveDialog d(app);
    d.DefaultExt = "log";
    EXPECT_FALSE(d.Execute());
    fe->SetSaveAnswer("/tmp/vantrelo-proxy");
    EXPECT_TRUE(d.Execute());
    EXPECT_EQ(d.FileName, "/tmp/vantrelo-proxy.log");
    fe->ClearSaveAnswer();
    EXPECT_FALSE(d.Execute());
}

// At a terminal the answer is read from it, while the loop goes on.
TEST(uiHeadlessTerminal, InputBoxReadsALineAndTheLoopRunsMeanwhile) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
    net::EventLoop loop;
    TApplication app(loop);
    Pipe out, err;
    THeadlessFrontEnd fe(app, THeadlessStreams{slave, out.w, err.w});

    // The user answers only after the loop has run a timer.
    loop.AddTimer(1ms, false, [&] { ASSERT_EQ(write(master, "10.0.0.5\n1080\n", 14), 14); });
    EXPECT_EQ(app.InputBox("Pladix SOCKS Configuration", "Enter SOCKS host ip:", ""), "10.0.0.5");
    EXPECT_EQ(app.InputBox("Pladix SOCKS Configuration", "Enter SOCKS host port:", ""), "1080");
    EXPECT_EQ(err.Take(), "Enter SOCKS host ip: Enter SOCKS host port: ");

    // The end of input cancels.
    close(master);
    EXPECT_EQ(app.InputBox("t", "Enter SOCKS host ip:", "dflt"), "dflt");
    close(slave);
}

TEST_F(uiHeadless, SignalsAskForAStopFromTheLoop) {
    int stops = 0;
    fe->OnStopRequest = [&] { ++stops; };
    raise(SIGTERM);
    raise(SIGINT);
    EXPECT_EQ(stops, 0);  // never inside the signal handler
    ASSERT_TRUE(WaitFor([&] { return stops > 0; }));
    EXPECT_EQ(stops, 1);  // both arrived before the pass: one stop

    raise(SIGINT);
    ASSERT_TRUE(WaitFor([&] { return stops == 2; }));
    EXPECT_FALSE(app.Terminated());

    fe->OnStopRequest = nullptr;  // without a hook the application ends
    raise(SIGTERM);
    WaitFor([&] { return app.Terminated(); });
    EXPECT_TRUE(app.Terminated());
}

TEST_F(uiHeadless, HangupAsksForAReloadFromTheLoopAndNeverAStop) {
    int stops = 0, reloads = 0;
    fe->OnStopRequest = [&] { ++stops; };
    fe->OnReloadRequest = [&] { ++reloads; };
    raise(SIGHUP);
    raise(SIGHUP);
    EXPECT_EQ(reloads, 0);  // never inside the signal handler
    ASSERT_TRUE(WaitFor([&] { return reloads > 0; }));
    EXPECT_EQ(reloads, 1);  // both arrived before the pass: one reload
    EXPECT_EQ(stops, 0);

    // With a stop in the same batch, the reload comes first, then the stop.
    std::string order;
    fe->OnStopRequest = [&] { order += "stop "; };
    fe->OnReloadRequest = [&] { order += "reload "; };
    raise(SIGTERM);
    raise(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return order.size() >= 12; }));
    EXPECT_EQ(order, "reload stop ");

    // Without a hook the signal is only taken: the program goes on.
    fe->OnReloadRequest = nullptr;
    fe->OnStopRequest = [&] { ++stops; };
    raise(SIGHUP);
    raise(SIGINT);
    ASSERT_TRUE(WaitFor([&] { return stops > 0; }));
    EXPECT_FALSE(app.Terminated());
}

TEST(uiHeadlessSignals, PreviousHandlersComeBack) {
    struct sigaction before {};
    sigaction(SIGTERM, nullptr, &before);
    {
        net::EventLoop loop;
        TApplication app(loop);
        THeadlessFrontEnd fe(app);
        struct sigaction during {};
        sigaction(SIGTERM, nullptr, &during);
        EXPECT_NE(during.sa_handler, before.sa_handler);
    }
    struct sigaction after {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
