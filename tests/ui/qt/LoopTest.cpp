// The message loop under Qt's event loop: sockets, timers and posted
// messages keep running behind modal dialogs, processing pending messages
// covers both, and only the main window's close ends the program.
#include "QtHarness.h"

#include <QMessageBox>
#include <QTest>
#include <stdexcept>

namespace qttest {
namespace {

struct Counter final : net::MessageTarget {
    void HandleMessage(unsigned, uintptr_t, intptr_t) override { ++count; }
    int count = 0;
};

TEST(QtLoop, AModalBoxOpenedInsideAHandlerKeepsTheLoopRunning) {
    net::EventLoop loop;
    ui::TApplication app(loop);
    ui::TQtFrontEnd gui(app);
    Counter target;
    net::RegId id = loop.RegisterTarget(&target);

    int ticks = 0;
    net::TimerId ticker = loop.AddTimer(std::chrono::milliseconds(5), true, [&] {
        ++ticks;
        loop.PostMessage(id, 1, 0, 0);  // seen only by a pass of its own
    });
    // The box opens inside the loop's timer dispatch, inside Qt's watch of
    // the loop's descriptor.
    loop.AddTimer(std::chrono::milliseconds(1), false, [] { throw std::runtime_error("boom"); });

    QString text;
    int ticksWhileOpen = 0, postedWhileOpen = 0;
    bool closed = false;
    DialogAnswerer answer([&](QWidget* d) {
        auto* box = qobject_cast<QMessageBox*>(d);
        if (!box) {
            ADD_FAILURE() << "not a message box";
            d->close();
            return;
        }
        text = box->text();
        int t0 = ticks, p0 = target.count;
        WaitFor([&] { return ticks >= t0 + 3 && target.count >= p0 + 3; });
        ticksWhileOpen = ticks - t0;
        postedWhileOpen = target.count - p0;
        box->accept();
        closed = true;
    });
    ASSERT_TRUE(WaitFor([&] { return closed; }, 10s));
    EXPECT_EQ(text, "boom");
    EXPECT_GE(ticksWhileOpen, 3);
    EXPECT_GE(postedWhileOpen, 3);
    loop.CancelTimer(ticker);
    loop.UnregisterTarget(id);
}

TEST(QtLoop, ProcessingPendingMessagesRunsQtEventsAndLoopMessages) {
    net::EventLoop loop;
    ui::TApplication app(loop);
    ui::TQtFrontEnd gui(app);
    Counter target;
    net::RegId id = loop.RegisterTarget(&target);
    bool qtRan = false;
    QMetaObject::invokeMethod(qApp, [&] { qtRan = true; }, Qt::QueuedConnection);
    loop.PostMessage(id, 1, 0, 0);
    app.ProcessMessages();
    EXPECT_TRUE(qtRan);
    EXPECT_EQ(target.count, 1);
    loop.UnregisterTarget(id);
}

TEST_F(QtWindowTest, ClosingABoxWhileTheWindowIsHiddenGoesOnAndTheCloseBoxEnds) {
    Create();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
    form->Hide();  // as in the tray: no window of the program is shown
    bool boxDone = false;
    DialogAnswerer ok([](QWidget* d) { d->close(); });
    QTimer::singleShot(0, [&] {
        app.ShowMessage("hello");
        boxDone = true;
        // Still running: bring the window back and close it as a user would.
        QTimer::singleShot(0, [&] {
            form->Show();
            QTimer::singleShot(0, [&] { Window()->close(); });
        });
    });
    QTimer guard;  // a stuck run ends with another status
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    guard.start(10000);
    int status = gui->Exec();
    guard.stop();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(boxDone);
    EXPECT_EQ(ok.Answered(), 1);
    EXPECT_TRUE(app.Terminated());
    EXPECT_FALSE(Window()->isVisible());
}

}  // namespace
}  // namespace qttest
