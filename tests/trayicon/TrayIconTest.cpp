/*
 * Drives TTrayIcon against a recording notification area and a real event loop, without needing a
 * desktop. Calls such as SetActive and SetToolTip reach the area inline and are checked through
 * its text log and copied records. Clicks, availability changes and the refresh of an empty
 * tooltip travel as posted messages instead, so they take effect only when ProcessPendingMessages
 * runs. The loop and the area are declared before the component that uses them, because its
 * destructor still deletes a shown icon and ends the watch.
 */
#include "trayicon/TrayIcon.h"

#include "net/EventLoop.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace trayicon;

// A notification area that writes down every call as "add <tip>",
// "modify <tip>" or "delete", and keeps the records it was given.
class RecordingArea : public TNotificationArea {
public:
    bool Add(const TNotifyIconData& d) override { return Record("add " + d.Tip(), d); }
    bool Modify(const TNotifyIconData& d) override { return Record("modify " + d.Tip(), d); }
    bool Delete(const TNotifyIconData& d) override { return Record("delete", d); }
    TPoint CursorPos() override { return cursor; }
    bool Available() override { return available; }
    // Keeps only the latest registration, so a later call with window 0 ends the reporting to the
    // earlier window.
    void WatchAvailability(net::RegId window, unsigned message) override {
        watcher = window;
        watchMessage = message;
    }
    // As a back end tells that the area came or went.
    void Change(net::EventLoop& loop, bool now) {
        // The flag changes before the post, and the message carries no state (both arguments are
        // 0), so whoever handles it has to ask Available() and then finds the new value.
        available = now;
        loop.PostMessage(watcher, watchMessage, 0, 0);
    }

    std::vector<std::string> calls;
    std::vector<TNotifyIconData> records;
    // Returned by Add, Modify and Delete alike. With false the call is still logged, so a test can
    // see what was tried.
    bool result = true;
    TPoint cursor{};
    bool available = true;
    net::RegId watcher = 0;
    unsigned watchMessage = 0;

private:
    // Entry i of calls belongs to entry i of records as long as neither vector is cleared on its
    // own.
    bool Record(std::string call, const TNotifyIconData& d) {
        calls.push_back(std::move(call));
        records.push_back(d);
        return result;
    }
};

using Steps = std::function<void(TTrayIcon&)>;

// The expected calls are compared with the whole log in order, so a surplus call fails a case just
// as a missing one does.
struct CallCase {
    const char* name;
    Steps steps;
    std::vector<std::string> calls;
};

// Each case starts hidden with the tooltip "Vantrelo"; the loop is not run.
TEST(trayicon, WhenItCallsTheNotificationArea) {
    // Declared ahead of the table because the icon cases capture it by reference.
    const TIcon other("other.png");
    const CallCase cases[] = {
        {"active twice adds once",
         [](TTrayIcon& t) {
             t.SetActive(true);
             t.SetActive(true);
         },
         {"add Vantrelo"}},
        {"active false removes",
         [](TTrayIcon& t) {
             t.SetActive(true);
             t.SetActive(false);
             t.SetActive(false);
         },
         {"add Vantrelo", "delete"}},
        {"false while hidden calls nothing", [](TTrayIcon& t) { t.SetActive(false); }, {}},
        {"tooltip while hidden is only stored, and the next add shows it",
         [](TTrayIcon& t) {
             t.SetToolTip("Vantrelo (2 Client(s))");
             t.SetActive(true);
         },
         {"add Vantrelo (2 Client(s))"}},
        {"tooltip while shown is applied at once",
         [](TTrayIcon& t) {
             t.SetActive(true);
             t.SetToolTip("Vantrelo (1 Client(s))");
             // Equal text is not filtered out: while the icon is shown, each assignment gives its
             // own modify, unlike a repeated SetActive(true).
             t.SetToolTip("Vantrelo (1 Client(s))");
         },
         {"add Vantrelo", "modify Vantrelo (1 Client(s))", "modify Vantrelo (1 Client(s))"}},
        {"tooltip after removal is only stored again",
         [](TTrayIcon& t) {
             t.SetActive(true);
             t.SetActive(false);
             t.SetToolTip("x");
         },
         {"add Vantrelo", "delete"}},
        {"icon while hidden calls nothing", [&](TTrayIcon& t) { t.SetIcon(other); }, {}},
        {"icon while shown modifies",
         [&](TTrayIcon& t) {
             t.SetActive(true);
             t.SetIcon(other);
         },
         {"add Vantrelo", "modify Vantrelo"}},
        {"its own icon object changes nothing",
         [](TTrayIcon& t) {
             t.SetActive(true);
             // Handing the component its own icon object back counts as no change, whereas a
             // different object in the case above causes a modify.
             t.SetIcon(t.Icon());
         },
         {"add Vantrelo"}},
        {"show designing does nothing at run time",
         [](TTrayIcon& t) {
             // The single add comes from SetActive; turning the designing flag on adds nothing and
             // turning it off deletes nothing.
             t.SetShowDesigning(true);
             t.SetActive(true);
             t.SetShowDesigning(false);
         },
         {"add Vantrelo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::EventLoop loop;
        RecordingArea area;
        TTrayIcon tray(&area, loop);
        tray.SetToolTip("Vantrelo");
        c.steps(tray);
        EXPECT_EQ(area.calls, c.calls);
        EXPECT_FALSE(tray.ShowDesigning());
    }
}

TEST(trayicon, RecordDescribesTheIconAndItsWindow) {
    net::EventLoop loop;
    RecordingArea area;
    TTrayIcon tray(&area, loop);
    tray.SetIcon(TIcon("vantrelo.ico"));
    tray.SetToolTip("Vantrelo");
    tray.SetActive(true);
    tray.SetIcon(TIcon("busy.ico"));
    tray.SetActive(false);

    // Index 0 is the add, 1 the modify from the second SetIcon and 2 the delete. The setters
    // called while hidden leave no record. The assertion stops the test before the indexing below
    // if one is absent.
    ASSERT_EQ(area.records.size(), 3u);
    const TNotifyIconData& add = area.records[0];
    EXPECT_EQ(add.cbSize, 88u);
    EXPECT_NE(add.hWnd, 0u);
    EXPECT_EQ(add.hWnd, tray.WindowHandle());
    EXPECT_EQ(add.uID, 0u);
    // In the Win32 shell interface the bits 1, 2 and 4 mark the callback message, the icon and the
    // tip as filled in; 7 sets all three.
    EXPECT_EQ(add.uFlags, 7u);
    EXPECT_EQ(add.uCallbackMessage, 1025u);
    EXPECT_EQ(add.hIcon, "vantrelo.ico");
    EXPECT_EQ(std::string(add.szTip), "Vantrelo");
    EXPECT_EQ(area.records[1].hIcon, "busy.ico");
    // The delete names the same icon: window and ID.
    EXPECT_EQ(area.records[2].hWnd, add.hWnd);
    EXPECT_EQ(area.records[2].uID, 0u);
    // A copy was taken: the caller's icon object is not referred to.
    EXPECT_EQ(tray.Icon().Picture(), "busy.ico");
}

TEST(trayicon, ToolTipKeepsItsFirst62Characters) {
    // The edge lies between 62 and 63: 62 characters come through whole, 63 lose the last one, and
    // longer texts stop at the same length.
    const struct {
        size_t given;
        size_t kept;
    } cases[] = {{0, 0}, {1, 1}, {61, 61}, {62, 62}, {63, 62}, {70, 62}, {300, 62}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        net::EventLoop loop;
        RecordingArea area;
        TTrayIcon tray(&area, loop);
        std::string text;
        // Neighbouring characters differ, so a text that was shifted or cut at the wrong end would
        // not match; index 26 starts again at 'a'.
        for (size_t i = 0; i < c.given; ++i) text += static_cast<char>('a' + i % 26);
        tray.SetToolTip(text);
        // The stored property itself is cut, not just the copy that goes into the record.
        EXPECT_EQ(tray.ToolTip(), text.substr(0, c.kept));
        tray.SetActive(true);
        // This holds for a length of 0 as well: the refresh that an empty tip posts stays waiting,
        // because the loop is never run here.
        ASSERT_EQ(area.records.size(), 1u);
        EXPECT_EQ(std::string(area.records[0].szTip), text.substr(0, c.kept));  // zero-terminated
    }
}

TEST(trayicon, AddWithoutToolTipAppliesTheTipCurrentWhenTheLoopComesRound) {
    net::EventLoop loop;
    RecordingArea area;
    TTrayIcon tray(&area, loop);
    tray.SetActive(true);
    EXPECT_EQ(area.calls, (std::vector<std::string>{"add "}));  // posted, not applied inline

    tray.SetToolTip("Vantrelo");
    tray.SetToolTip("Vantrelo (3 Client(s))");
    loop.ProcessPendingMessages();
    // Both assignments modify at once because the icon is shown. The refresh posted by the add
    // then reads the tip as it stands on delivery, which repeats the latest text: one add, two
    // direct modifies and one late one.
    EXPECT_EQ(area.calls, (std::vector<std::string>{"add ", "modify Vantrelo", "modify Vantrelo (3 Client(s))",
                                                    "modify Vantrelo (3 Client(s))"}));

    // Handled once only.
    loop.ProcessPendingMessages();
    EXPECT_EQ(area.calls.size(), 4u);
}

TEST(trayicon, RefreshOfTheToolTipFollowsTheIconsState) {
    struct Case {
        const char* name;
        Steps afterAdd;
        std::vector<std::string> calls;  // after the add
    };
    const Case cases[] = {
        {"still empty: applied as it is", [](TTrayIcon&) {}, {"modify "}},
        {"removed meanwhile: only stored",
         [](TTrayIcon& t) {
             // The refresh posted by the add is still outstanding at this point. Once the icon is
             // hidden it must not lead to a modify, so the delete stays the last call.
             t.SetActive(false);
             t.SetToolTip("later");
         },
         {"delete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::EventLoop loop;
        RecordingArea area;
        TTrayIcon tray(&area, loop);
        tray.SetActive(true);
        // Drops the add, so the log holds just what the case itself brings about.
        area.calls.clear();
        c.afterAdd(tray);
        loop.ProcessPendingMessages();
        EXPECT_EQ(area.calls, c.calls);
    }

    // With a tooltip, nothing is posted.
    net::EventLoop loop;
    RecordingArea area;
    TTrayIcon tray(&area, loop);
    tray.SetToolTip("Vantrelo");
    tray.SetActive(true);
    EXPECT_FALSE(loop.HasPending());
}

// Clicks reach the component the way a back end reports them: posted to the
// window named in the record it was given.
struct Clicks {
    // Members are built in this order and destroyed in reverse, so tray finds loop and area alive
    // both when it starts and when it removes its icon.
    net::EventLoop loop;
    RecordingArea area;
    TTrayIcon tray{&area, loop};
    std::vector<std::string> log;

    // Setting the tip first means that no refresh is posted, which keeps the area's log at a
    // single add. That add also supplies the record Report needs.
    Clicks() {
        tray.SetToolTip("Vantrelo");
        tray.SetActive(true);
    }
    // Separate from the constructor so that a test can send clicks with no handler set. The
    // lambdas capture this, so the object must stay where it was built.
    void SetHandlers() {
        tray.OnClick = [this](TTrayIcon* s) { log.push_back(s == &tray ? "click" : "click from other"); };
        tray.OnDblClick = [this](TTrayIcon* s) { log.push_back(s == &tray ? "dblclick" : "dblclick from other"); };
        tray.OnRightClick = [this](TTrayIcon* s, TMouseButton b, TShiftState shift, int x, int y) {
            // A wrong sender, button or shift state turns the entry into "wrong right", which
            // fails the comparison while still showing the coordinates.
            bool right = s == &tray && b == TMouseButton::mbRight && shift == 0;
            log.push_back((right ? "right " : "wrong right ") + std::to_string(x) + "," + std::to_string(y));
        };
    }
    // Needs at least one record, since front() of an empty vector is undefined; the constructor's
    // add provides it.
    void Report(unsigned mouseMessage) { PostMouseMessage(loop, area.records.front(), mouseMessage); }
};

TEST(trayicon, EachMouseMessageCallsOnlyItsHandler) {
    const struct {
        unsigned mouse;
        std::vector<std::string> log;
    } cases[] = {
        {WM_LBUTTONUP, {"click"}},       {WM_LBUTTONDBLCLK, {"dblclick"}}, {WM_RBUTTONUP, {"right 40,-7"}},
        {WM_MOUSEMOVE, {}},              {WM_LBUTTONDOWN, {}},             {WM_RBUTTONDOWN, {}},
        {519 /* middle button */, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mouse);
        Clicks t;
        // The negative y shows that the position keeps its sign from CursorPos to the handler's
        // arguments.
        t.area.cursor = {40, -7};
        t.SetHandlers();
        t.Report(c.mouse);
        EXPECT_TRUE(t.log.empty());  // only from the loop
        t.loop.ProcessPendingMessages();
        EXPECT_EQ(t.log, c.log);
        // Clicks only inform the program: none of them modifies or hides the icon.
        EXPECT_EQ(t.area.calls, (std::vector<std::string>{"add Vantrelo"}));
        EXPECT_TRUE(t.tray.Active());
    }
}

TEST(trayicon, ClicksWithoutHandlersOrForOtherMessagesDoNothing) {
    Clicks t;
    for (unsigned m : {WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_RBUTTONUP}) t.Report(m);
    t.loop.PostMessage(t.tray.WindowHandle(), WM_USER + 3, 1, 2);
    // The last argument looks like a left-button release, but the message number is not the
    // tray's. The number must therefore decide before the argument is read as a click.
    t.loop.PostMessage(t.tray.WindowHandle(), 0x0112 /* a system command */, 0, WM_LBUTTONUP);
    t.loop.ProcessPendingMessages();
    EXPECT_EQ(t.area.calls, (std::vector<std::string>{"add Vantrelo"}));

    // Other messages do not reach the click handlers either.
    t.SetHandlers();
    t.loop.PostMessage(t.tray.WindowHandle(), 0x0112, 0, WM_LBUTTONUP);
    t.loop.ProcessPendingMessages();
    EXPECT_TRUE(t.log.empty());
}

// Shares the caller's log by reference, which puts popups and clicks in one sequence so their
// order can be compared. The log must outlive the menu.
struct RecordingMenu : TPopupMenu {
    explicit RecordingMenu(std::vector<std::string>& l) : log(l) {}
    void Popup(int x, int y) override { log.push_back("popup " + std::to_string(x) + "," + std::to_string(y)); }
    std::vector<std::string>& log;
};

TEST(trayicon, RightClickPopsTheMenuUpAfterTheApplicationCaughtUp) {
    Clicks t;
    t.area.cursor = {1200, 780};
    t.SetHandlers();
    RecordingMenu menu(t.log);
    t.tray.SetPopupMenu(&menu);
    t.tray.BringToForeground = [&] { t.log.push_back("foreground"); };

    // The default pass of pending messages delivers the click waiting
    // behind the right click before the menu opens, and only once.
    t.Report(WM_RBUTTONUP);
    t.Report(WM_LBUTTONUP);
    t.loop.ProcessPendingMessages();
    t.loop.ProcessPendingMessages();
    // The foreground hook runs first, then the nested pass delivers the left click, then the menu
    // opens at the cursor, and OnRightClick comes last.
    EXPECT_EQ(t.log, (std::vector<std::string>{"foreground", "click", "popup 1200,780", "right 1200,780"}));
}

TEST(trayicon, MenuTakenAwayWhileMessagesAreProcessedIsNotPoppedUp) {
    Clicks t;
    t.SetHandlers();
    RecordingMenu menu(t.log);
    t.tray.SetPopupMenu(&menu);
    // This hook takes the place of the default pass and clears the menu while it runs, so the
    // component has to look at its menu again afterwards. OnRightClick is still called.
    t.tray.ProcessMessages = [&] {
        t.log.push_back("process");
        t.tray.SetPopupMenu(nullptr);
    };
    t.Report(WM_RBUTTONUP);
    t.loop.ProcessPendingMessages();
    EXPECT_EQ(t.log, (std::vector<std::string>{"process", "right 0,0"}));

    // Without a menu the application is left alone.
    t.log.clear();
    t.Report(WM_RBUTTONUP);
    t.loop.ProcessPendingMessages();
    // The hook is still set, yet "process" is absent: pending messages are processed only for a
    // menu that is about to open.
    EXPECT_EQ(t.log, (std::vector<std::string>{"right 0,0"}));
}

TEST(trayicon, DestructorRemovesAShownIcon) {
    for (bool shown : {false, true}) {
        SCOPED_TRACE(shown);
        net::EventLoop loop;
        RecordingArea area;
        net::RegId window;
        {
            TTrayIcon tray(&area, loop);
            // Copied out because the component no longer exists when the delete record is compared
            // with it.
            window = tray.WindowHandle();
            // With false this makes no call, so that round expects an empty log; with true the add
            // is entry 0 and the destructor's delete entry 1.
            tray.SetActive(shown);
        }
        if (shown) {
            ASSERT_EQ(area.calls.size(), 2u);
            EXPECT_EQ(area.calls[1], "delete");
            EXPECT_EQ(area.records[1].hWnd, window);
        } else {
            EXPECT_TRUE(area.calls.empty());
        }
    }
}

TEST(trayicon, MessagesForADestroyedComponentAreDropped) {
    net::EventLoop loop;
    RecordingArea area;
    int clicks = 0;
    {
        TTrayIcon tray(&area, loop);
        tray.OnDblClick = [&](TTrayIcon*) { ++clicks; };
        tray.SetActive(true);  // empty tooltip: a refresh is waiting
        PostMouseMessage(loop, area.records.front(), WM_LBUTTONDBLCLK);
    }
    // A new component may get the same slot on the loop.
    TTrayIcon next(&area, loop);
    next.OnDblClick = [&](TTrayIcon*) { ++clicks; };
    // Two messages are due, the refresh and the double click, both addressed to the window that is
    // gone. Neither may reach next, so its counter stays at 0 and the delete remains the last
    // call.
    loop.ProcessPendingMessages();
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(area.calls, (std::vector<std::string>{"add ", "delete"}));
}

TEST(trayicon, FailingNotificationAreaIsIgnored) {
    net::EventLoop loop;
    RecordingArea area;
    area.result = false;
    TTrayIcon tray(&area, loop);
    tray.SetToolTip("Vantrelo");
    tray.SetActive(true);
    // Active() follows what was asked for, not what the area answered. Later tooltip changes and
    // the delete are therefore still sent after a refused add, and the add is not retried.
    EXPECT_TRUE(tray.Active());
    tray.SetToolTip("Vantrelo (1 Client(s))");
    tray.SetActive(false);
    EXPECT_FALSE(tray.Active());
    EXPECT_EQ(area.calls, (std::vector<std::string>{"add Vantrelo", "modify Vantrelo (1 Client(s))", "delete"}));
}

TEST(trayicon, FollowsTheAreaComingAndGoing) {
    net::EventLoop loop;
    RecordingArea area;
    area.available = false;
    std::vector<bool> seen;
    {
        TTrayIcon tray(&area, loop);
        EXPECT_EQ(area.watcher, tray.WindowHandle()) << "the back end reports to the hidden window";
        EXPECT_EQ(area.watchMessage, WM_TRAYAVAILABLE);
        EXPECT_FALSE(tray.Available());
        // Sender and state share one value, so a wrong sender would turn the expected true into
        // false.
        tray.OnAvailableChange = [&](TTrayIcon* s) { seen.push_back(s == &tray && s->Available()); };

        area.Change(loop, true);
        EXPECT_TRUE(seen.empty()) << "only from the loop";
        loop.ProcessPendingMessages();
        // The first change is delivered before the second is made, because the state is read on
        // delivery; with a single pass after both, the handler could not see true.
        area.Change(loop, false);
        loop.ProcessPendingMessages();
        EXPECT_EQ(seen, (std::vector<bool>{true, false}));
        EXPECT_TRUE(area.calls.empty()) << "the icon is the program's business";
        EXPECT_FALSE(tray.Active());
    }
    EXPECT_EQ(area.watcher, 0u) << "a component that is gone is not reported to";
    area.Change(loop, true);
    loop.ProcessPendingMessages();
    EXPECT_EQ(seen.size(), 2u);

    // Without an area there is none, and nothing to follow.
    TTrayIcon none(nullptr, loop);
    EXPECT_FALSE(none.Available());
}

TEST(trayicon, WorksWithoutANotificationArea) {
    net::EventLoop loop;
    int rights = 0;
    {
        TTrayIcon tray(nullptr, loop);
        // Each call adds 1 plus the coordinates, so a total of 1 fits one call at position 0,0,
        // there being no area to ask for the cursor.
        tray.OnRightClick = [&](TTrayIcon*, TMouseButton, TShiftState, int x, int y) { rights += 1 + x + y; };
        tray.SetActive(true);
        tray.SetToolTip("Vantrelo");
        EXPECT_TRUE(tray.Active());
        // Posted by hand, since without an area there is no record to take the window from. The
        // mouse message travels in the last argument.
        loop.PostMessage(tray.WindowHandle(), WM_TRAYNOTIFY, 0, WM_RBUTTONUP);
        loop.ProcessPendingMessages();
    }
    EXPECT_EQ(rights, 1);
}

}  // namespace
