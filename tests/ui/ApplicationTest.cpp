/*
 * Runs TApplication on a real event loop, with scripted dialogs standing in for message and input
 * boxes. Exceptions that leave a timer or handler end up as texts in the dialogs' Messages, and
 * queued answers feed InputBox. Work is driven through WaitUntil, ProcessMessages or Run, so
 * timers set beforehand act from inside those calls.
 */
#include "ui/Application.h"
#include "ui/Form.h"
#include "ui/ScriptedDialogs.h"

#include "net/EventLoop.h"
#include "net/SockError.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ui;

struct AppFixture : ::testing::Test {
    net::EventLoop loop;
    TApplication app{loop};
    TScriptedDialogs dialogs;
    AppFixture() { app.SetDialogs(&dialogs); }
    // dialogs is declared after app and is destroyed before it, so it is detached here while both
    // still exist.
    ~AppFixture() override { app.SetDialogs(nullptr); }
};

using uiApplication = AppFixture;

TEST_F(uiApplication, EscapingExceptionsShowTheirMessageAndTheLoopGoesOn) {
    int later = 0;
    loop.AddTimer(0ms, false, [] { throw net::Exception("Error 10048 (Address already in use) Binding Socket"); });
    loop.AddTimer(0ms, false, [] { throw 42; });
    // Due after the two throwing timers, so reaching it shows that the loop survived both.
    loop.AddTimer(1ms, false, [&] { ++later; });
    ASSERT_TRUE(loop.WaitUntil([&] { return later == 1; }, std::chrono::steady_clock::now() + 10s));
    // The thrown int carries no text, so only its presence is counted.
    ASSERT_EQ(dialogs.Messages.size(), 2u);
    EXPECT_EQ(dialogs.Messages[0], "Error 10048 (Address already in use) Binding Socket");
}

TEST_F(uiApplication, SameTextIsNotStackedWhileItsBoxIsOpen) {
    // While a box is open, the modal wait delivers more failures.
    std::vector<std::string> nested = {"File access denied", "Disk full", "Disk full"};
    dialogs.WhileMessageShown = [&](const std::string& text) {
        if (text != "File access denied" || nested.empty()) return;
        // Moving the list out leaves nested empty, so the nested calls and the later repeat of the
        // same text do not start it again.
        auto todo = std::move(nested);
        for (const auto& t : todo) app.HandleException(std::make_exception_ptr(net::Exception(t)));
    };
    app.HandleException(std::make_exception_ptr(net::Exception("File access denied")));
    // The nested "File access denied" is dropped because its box is still open. The first "Disk
    // full" box has closed before the second one comes, so both appear: 1 + 0 + 2.
    EXPECT_EQ(dialogs.Messages, (std::vector<std::string>{"File access denied", "Disk full", "Disk full"}));

    // Once closed, the same text is shown again.
    app.HandleException(std::make_exception_ptr(std::runtime_error("File access denied")));
    EXPECT_EQ(dialogs.Messages.size(), 4u);
}

TEST_F(uiApplication, RunHandlerReportsAndHoldsDeferredFreesUntilItReturns) {
    struct Probe : net::Deferred {
        bool* gone;
        explicit Probe(bool* g) : gone(g) {}
        ~Probe() override { *gone = true; }
    };
    bool gone = false;
    app.RunHandler([&] {
        loop.DeferDelete(std::make_unique<Probe>(&gone));
        app.ProcessMessages();  // a nested pass must not free it
        EXPECT_FALSE(gone);
        throw net::Exception("Invalid filename");
    });
    // The object is freed although the handler left by an exception, and that exception is
    // reported instead of reaching the caller.
    EXPECT_TRUE(gone);
    EXPECT_EQ(dialogs.Messages, (std::vector<std::string>{"Invalid filename"}));
}

TEST_F(uiApplication, MinimiseAndRestoreRaiseTheirEventsOnlyOnChange) {
    std::vector<std::string> trace;
    app.OnMinimize = [&](TObject* s) {
        EXPECT_EQ(s, &app);
        trace.push_back(app.Minimized() ? "min" : "bad");
    };
    app.OnRestore = [&](TObject*) { trace.push_back(app.Minimized() ? "bad" : "restore"); };
    int views = 0;
    app.OnViewChanged = [&] { ++views; };
    app.Minimize();
    app.Minimize();
    app.Restore();
    app.Restore();
    EXPECT_EQ(trace, (std::vector<std::string>{"min", "restore"}));
    app.SetTitle("Vantrelos");
    app.SetTitle("Vantrelos");
    // One view change each for minimising, restoring and the new title; the repeated calls add
    // none.
    EXPECT_EQ(views, 3);
}

TEST_F(uiApplication, RunShowsTheMainFormAndClosingItEndsTheRun) {
    TForm form(app);
    app.SetMainForm(&form);
    EXPECT_FALSE(form.Visible());
    // The timer can fire only once Run drives the loop, so it sees the form already shown. Closing
    // the form is what lets Run return.
    loop.AddTimer(1ms, false, [&] {
        EXPECT_TRUE(form.Visible());
        form.Close();
    });
    app.Run();
    EXPECT_TRUE(app.Terminated());
    EXPECT_FALSE(form.Visible());
}

TEST_F(uiApplication, WithoutShowMainFormTheFormStaysHidden) {
    TForm form(app);
    app.SetMainForm(&form);
    app.ShowMainForm = false;
    loop.AddTimer(0ms, false, [&] { app.Terminate(); });
    app.Run();
    EXPECT_FALSE(form.Visible());
}

TEST_F(uiApplication, InputBoxCancelGivesTheDefault) {
    // Answers are used up in order, and nullopt stands for a cancelled box. The third call finds
    // no answer left but is still recorded in Inputs.
    dialogs.InputAnswers = {std::string("10.0.0.5"), std::nullopt};
    EXPECT_EQ(app.InputBox("Pladix SOCKS Configuration", "Enter SOCKS host ip:", ""), "10.0.0.5");
    EXPECT_EQ(app.InputBox("Pladix SOCKS Configuration", "Enter SOCKS host port:", "dflt"), "dflt");
    EXPECT_EQ(app.InputBox("t", "p", ""), "");  // none left: cancelled
    ASSERT_EQ(dialogs.Inputs.size(), 3u);
    EXPECT_EQ(dialogs.Inputs[1].Prompt, "Enter SOCKS host port:");
    EXPECT_EQ(dialogs.Inputs[1].Default, "dflt");
}

TEST_F(uiApplication, ParamsAreTheWordsAfterTheProgramName) {
    const char* argv[] = {"vantrelo", "-P1080", "-RH10.0.0.5", "a b", nullptr};
    // The count of 4 leaves out the closing nullptr. "a b" stays one parameter, as arguments are
    // not split at blanks.
    app.Initialize(4, argv);
    EXPECT_EQ(app.Params(), (std::vector<std::string>{"-P1080", "-RH10.0.0.5", "a b"}));
}

TEST(uiApplicationLifetime, DestroyedApplicationLeavesNoHandlerInTheLoop) {
    net::EventLoop loop;
    { TApplication app(loop); }
    // The loop outlives the application here, and a handler left behind would call into a
    // destroyed object.
    EXPECT_FALSE(loop.OnException);
}

}  // namespace
