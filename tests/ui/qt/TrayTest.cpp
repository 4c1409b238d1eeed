// The notification area through QSystemTrayIcon, and the window's way into
// it and back.
#include "QtHarness.h"

#include "trayicon/TrayIcon.h"
#include "trayicon/qt/QtNotificationArea.h"

#include <QSystemTrayIcon>

namespace qttest {
namespace {

// Builds the record by hand for the test that drives the area without a TTrayIcon. The window id
// is what the area tells owners apart by: 7 adds the icon below, and 8 is refused for adding,
// changing and deleting alike.
trayicon::TNotifyIconData Record(net::RegId window, const char* tip) {
    trayicon::TNotifyIconData d;
    d.cbSize = trayicon::kNotifyIconDataSize;
    d.hWnd = window;
    d.uFlags = trayicon::NIF_MESSAGE | trayicon::NIF_ICON | trayicon::NIF_TIP;
    d.uCallbackMessage = trayicon::WM_USER + 1;
    d.hIcon = "vantrelo";
    // A tip longer than szTip is cut to fit, and the terminating zero is written either way.
    std::snprintf(d.szTip, sizeof d.szTip, "%s", tip);
    return d;
}

TEST(QtNotificationArea, KeepsOneIconWithItsTooltipAndPicture) {
    net::EventLoop loop;
    trayicon::TQtNotificationArea area(loop);
    auto first = Record(7, "Vantrelo");
    area.Add(first);
    ASSERT_NE(area.Icon(), nullptr);
    EXPECT_EQ(area.Icon()->toolTip(), "Vantrelo");
    EXPECT_FALSE(area.Icon()->icon().isNull());
    EXPECT_FALSE(area.Add(Record(8, "other"))) << "one icon only";

    // The same id as in the Add, so the tooltip is replaced on the icon already there.
    EXPECT_TRUE(area.Modify(Record(7, "Vantrelo (2 Client(s))")));
    EXPECT_EQ(area.Icon()->toolTip(), "Vantrelo (2 Client(s))");
    EXPECT_FALSE(area.Modify(Record(8, "x"))) << "another window's icon";
    EXPECT_FALSE(area.Delete(Record(8, "x")));
    EXPECT_NE(area.Icon(), nullptr);
    EXPECT_TRUE(area.Delete(first));
    EXPECT_EQ(area.Icon(), nullptr);
    // The record that matched a moment ago matches nothing once its icon is gone, so a second
    // delete reports false.
    EXPECT_FALSE(area.Delete(first));
}

TEST(QtNotificationArea, ActivationsArePostedAsMouseMessagesAfterTheSignal) {
    net::EventLoop loop;
    ui::TApplication app(loop);
    // WaitFor pumps Qt's events and not the loop itself, so without the front end the posted mouse
    // messages would stay undelivered and the wait below would run out.
    ui::TQtFrontEnd gui(app);  // runs the loop under Qt
    trayicon::TQtNotificationArea area(loop);
    trayicon::TTrayIcon tray(&area, loop);
    std::vector<std::string> events;
    tray.OnClick = [&](trayicon::TTrayIcon*) { events.push_back("click"); };
    tray.OnDblClick = [&](trayicon::TTrayIcon*) { events.push_back("double"); };
    tray.OnRightClick = [&](trayicon::TTrayIcon*, trayicon::TMouseButton b, trayicon::TShiftState, int, int) {
        events.push_back(b == trayicon::TMouseButton::mbRight ? "right" : "wrong button");
    };
    tray.SetToolTip("Vantrelo");
    tray.SetActive(true);
    ASSERT_NE(area.Icon(), nullptr);

    emit area.Icon()->activated(QSystemTrayIcon::Trigger);
    emit area.Icon()->activated(QSystemTrayIcon::DoubleClick);
    emit area.Icon()->activated(QSystemTrayIcon::MiddleClick);  // has no mouse message: dropped
    emit area.Icon()->activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(events.empty()) << "posted, not called inside Qt's signal";
    // Context is emitted last, so a message wrongly posted for the middle click would come before
    // "right" and take the third place, which the exact comparison then catches.
    ASSERT_TRUE(WaitFor([&] { return events.size() >= 3; }));
    EXPECT_EQ(events, (std::vector<std::string>{"click", "double", "right"}));
    tray.SetActive(false);
    EXPECT_EQ(area.Icon(), nullptr);
}

TEST_F(QtWindowTest, MinimisingWithoutATrayLeavesTheWindowOnTheTaskBar) {
    Create({"-TRAY", "-MIN"});
    // Qt counts a minimised window as visible, so the two conditions together mean minimised but
    // on the task bar, while a window in the tray is not visible at all.
    ASSERT_TRUE(WaitFor([&] { return Window()->isVisible() && Window()->isMinimized(); }));
    EXPECT_TRUE(app.Minimized());
    EXPECT_TRUE(app.TaskbarVisible());
    EXPECT_FALSE(form->TrayIcon1->Active());

    // Restored from the task bar, then minimised by the user again.
    Window()->showNormal();
    // The application learns of the new window state through events, so its flag is waited for and
    // not read straight after showNormal.
    ASSERT_TRUE(WaitFor([&] { return !app.Minimized(); }));
    EXPECT_TRUE(Window()->isVisible());
    Window()->showMinimized();
    ASSERT_TRUE(WaitFor([&] { return app.Minimized(); }));
    EXPECT_TRUE(Window()->isVisible()) << "still reachable from the task bar";
}

TEST_F(QtWindowTest, TrayAndMinHideTheWindowInTheTrayAndADoubleClickBringsItBack) {
    // A local of the test body is destroyed before the fixture's members, yet the form keeps using
    // this area; hence the form is reset by hand at the end.
    trayicon::TQtNotificationArea area(loop);
    // Set before Create, so that the form already finds a tray when it starts with -MIN.
    area.AssumeTray(trayicon::TQtNotificationArea::TTray::XEmbed);
    Create({"-TRAY", "-MIN"}, &area);
    ASSERT_TRUE(WaitFor([&] { return area.Icon() != nullptr; }));
    EXPECT_FALSE(Window()->isVisible());
    EXPECT_EQ(area.Icon()->toolTip(), "Vantrelo");
    EXPECT_FALSE(app.TaskbarVisible());

    emit area.Icon()->activated(QSystemTrayIcon::DoubleClick);
    ASSERT_TRUE(WaitFor([&] { return Window()->isVisible(); }));
    EXPECT_FALSE(Window()->isMinimized());
    EXPECT_FALSE(app.Minimized());
    EXPECT_EQ(area.Icon(), nullptr);

    // A user's minimise goes back into the tray.
    Window()->showMinimized();
    // Adding the icon and hiding the window are separate steps, so the wait asks for both.
    ASSERT_TRUE(WaitFor([&] { return area.Icon() != nullptr && !Window()->isVisible(); }));
    form.reset();  // the icon goes with the form, before the area
    EXPECT_EQ(area.Icon(), nullptr);
}

using TTray = trayicon::TQtNotificationArea::TTray;

// What a click on each tray becomes: only where the host reports no double
// click does its primary activation (Trigger) stand for one.
TEST(QtNotificationArea, TriggerIsTheDoubleClickOnlyWhereNoneIsReported) {
    // Each of the three signals yields exactly one event on every tray, so waiting for three
    // entries suits all rows. On StatusNotifier, for example, Trigger and DoubleClick both give
    // "double".
    const struct {
        const char* name;
        TTray tray;
        std::vector<std::string> events;  // for Trigger, DoubleClick, Context
    } cases[] = {
        {"XEmbed", TTray::XEmbed, {"click", "double", "right"}},
        {"StatusNotifierItem", TTray::StatusNotifier, {"double", "double", "right"}},
        {"none", TTray::None, {"click", "double", "right"}},
    };
    // Everything is built anew for each row, so no icon or queued message carries over. Reverse
    // destruction takes the tray icon down before the area, and both before the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::EventLoop loop;
        ui::TApplication app(loop);
        ui::TQtFrontEnd gui(app);
        trayicon::TQtNotificationArea area(loop);
        area.AssumeTray(c.tray);
        trayicon::TTrayIcon tray(&area, loop);
        std::vector<std::string> events;
        tray.OnClick = [&](trayicon::TTrayIcon*) { events.push_back("click"); };
        tray.OnDblClick = [&](trayicon::TTrayIcon*) { events.push_back("double"); };
        tray.OnRightClick = [&](trayicon::TTrayIcon*, trayicon::TMouseButton, trayicon::TShiftState, int, int) {
            events.push_back("right");
        };
        tray.SetToolTip("Vantrelo");
        tray.SetActive(true);
        ASSERT_NE(area.Icon(), nullptr);
        emit area.Icon()->activated(QSystemTrayIcon::Trigger);
        emit area.Icon()->activated(QSystemTrayIcon::DoubleClick);
        emit area.Icon()->activated(QSystemTrayIcon::Context);
        ASSERT_TRUE(WaitFor([&] { return events.size() >= 3; }));
        EXPECT_EQ(events, c.events);
    }
}

// The window with the Qt notification area on a tray the test says is
// there (the offscreen platform has none); the form goes before the area.
class TrayWindowTest : public QtWindowTest {
protected:
    // The base destructor also resets the form, but by then the area, a member of this class, is
    // already destroyed. Resetting here keeps the order right, and the later reset finds a null
    // pointer.
    ~TrayWindowTest() override { form.reset(); }

    // Needs Create to have run, since Window() goes through the front end.
    bool InTray() const { return area.Icon() != nullptr && !Window()->isVisible() && !app.TaskbarVisible(); }
    // The full opposite of InTray, also checking that the form's own tray component is inactive.
    // The window passes through states where just some of this holds, so tests wait for it.
    bool Back() const {
        return Window()->isVisible() && !Window()->isMinimized() && !app.Minimized() && app.TaskbarVisible() &&
               area.Icon() == nullptr && !form->TrayIcon1->Active();
    }
    // Waits until everything posted so far to the loop is handled.
    bool Settle() {
        // Messages are taken in the order they were posted, so once the marker is seen, those
        // posted before it have been handled.
        struct Marker : net::MessageTarget {
            bool seen = false;
            void HandleMessage(unsigned, uintptr_t, intptr_t) override { seen = true; }
        } marker;
        net::RegId id = loop.RegisterTarget(&marker);
        loop.PostMessage(id, 1, 0, 0);
        bool ok = WaitFor([&] { return marker.seen; });
        // Also reached when the wait timed out: the marker lives on this stack frame and must not
        // stay registered.
        loop.UnregisterTarget(id);
        return ok;
    }

    // Constructed after the base's loop, which it refers to, and destroyed before it.
    trayicon::TQtNotificationArea area{loop};
};

TEST_F(TrayWindowTest, OnAStatusNotifierHostTheActivationBringsTheWindowBack) {
    area.AssumeTray(TTray::StatusNotifier);
    Create({"-TRAY", "-MIN"}, &area);
    ASSERT_TRUE(WaitFor([&] { return InTray(); }));

    emit area.Icon()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(WaitFor([&] { return Back(); }));

    // And again after the next minimise.
    Window()->showMinimized();
    ASSERT_TRUE(WaitFor([&] { return InTray(); }));
    // Icon() is asked for again because Back() required the earlier icon to be gone; a pointer
    // kept from the first round would be stale.
    emit area.Icon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(WaitFor([&] { return Back(); }));
}

TEST_F(TrayWindowTest, OnAnXEmbedTrayASingleClickLeavesTheWindowInTheTray) {
    area.AssumeTray(TTray::XEmbed);
    Create({"-TRAY", "-MIN"}, &area);
    ASSERT_TRUE(WaitFor([&] { return InTray(); }));

    emit area.Icon()->activated(QSystemTrayIcon::Trigger);
    emit area.Icon()->activated(QSystemTrayIcon::Context);
    // That nothing happens cannot be waited for. Settling gives a point at which the click and the
    // right click have both been handled, so InTray() afterwards proves that neither brought the
    // window back.
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(InTray());

    emit area.Icon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(WaitFor([&] { return Back(); }));
}

TEST_F(TrayWindowTest, ATrayThatTurnsUpAfterTheStartTakesTheWindowAtTheNextMinimise) {
    Create({"-TRAY"}, &area);  // offscreen: no tray yet
    ASSERT_TRUE(WaitFor([&] { return Window()->isVisible(); }));
    EXPECT_FALSE(form->TrayAvailable);
    Window()->showMinimized();
    ASSERT_TRUE(WaitFor([&] { return app.Minimized(); }));
    EXPECT_TRUE(Window()->isVisible()) << "still on the task bar";
    EXPECT_EQ(area.Icon(), nullptr);
    Window()->showNormal();
    ASSERT_TRUE(WaitFor([&] { return !app.Minimized(); }));

    // The panel starts.
    area.AssumeTray(TTray::XEmbed);
    // Awaiting the form's flag first matters: a minimise before the form knows of the tray would
    // go to the task bar, as it did above.
    ASSERT_TRUE(WaitFor([&] { return form->TrayAvailable; }));
    EXPECT_TRUE(Window()->isVisible()) << "a shown window stays shown";
    Window()->showMinimized();
    EXPECT_TRUE(WaitFor([&] { return InTray(); }));
}

TEST_F(TrayWindowTest, ATrayThatGoesAwayWhileTheWindowIsInItGivesTheWindowBack) {
    for (TTray tray : {TTray::XEmbed, TTray::StatusNotifier}) {
        SCOPED_TRACE(static_cast<int>(tray));
        area.AssumeTray(tray);
        // One form serves both passes. In the first it starts straight into the tray; in the
        // second it already exists with its window on show, so the minimise below sends it there.
        if (!form) Create({"-TRAY", "-MIN"}, &area);
        ASSERT_TRUE(WaitFor([&] { return form->TrayAvailable; }));
        if (!InTray()) Window()->showMinimized();
        ASSERT_TRUE(WaitFor([&] { return InTray(); }));

        area.AssumeTray(TTray::None);  // the panel quits
        ASSERT_TRUE(WaitFor([&] { return Back(); }));
        EXPECT_FALSE(form->TrayAvailable);

        // Without it, a minimise stays on the task bar.
        Window()->showMinimized();
        ASSERT_TRUE(WaitFor([&] { return app.Minimized(); }));
        EXPECT_TRUE(Window()->isVisible());
        EXPECT_EQ(area.Icon(), nullptr);
        // Leaves the window restored for the next pass, whose showMinimized would otherwise change
        // nothing.
        Window()->showNormal();
        ASSERT_TRUE(WaitFor([&] { return !app.Minimized(); }));
    }
}

}  // namespace
}  // namespace qttest
