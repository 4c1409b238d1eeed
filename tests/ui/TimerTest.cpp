/*
 * Runs timers on a real event loop and counts the calls of their handlers. To show that a timer
 * ticks, a test runs the loop until the count is reached; to show that it does not, it runs the
 * loop for many intervals and compares the count with the one before.
 */
#include "ui/Timer.h"

#include "net/EventLoop.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace std::chrono_literals;
using ui::TTimer;

bool WaitFor(net::EventLoop& loop, const std::function<bool()>& pred) {
    return loop.WaitUntil(pred, std::chrono::steady_clock::now() + 10s);
}

// Runs the loop until a one-shot timer of `after` has fired: a stopped
// periodic timer with a shorter interval would have ticked by then.
void RunFor(net::EventLoop& loop, std::chrono::milliseconds after) {
    bool done = false;
    loop.AddTimer(after, false, [&] { done = true; });
    ASSERT_TRUE(WaitFor(loop, [&] { return done; }));
}

TEST(uiTimer, TicksOnTheLoopWhileEnabled) {
    net::EventLoop loop;
    TTimer t(loop);
    t.SetEnabled(false);
    t.SetInterval(5);
    int ticks = 0;
    t.OnTimer = [&](ui::TObject* s) {
        EXPECT_EQ(s, &t);
        ++ticks;
    };
    // Long enough for about six ticks of 5 ms, had the timer been enabled.
    RunFor(loop, 30ms);
    EXPECT_EQ(ticks, 0);

    t.SetEnabled(true);
    ASSERT_TRUE(WaitFor(loop, [&] { return ticks >= 3; }));  // periodic

    t.SetEnabled(false);
    // The count may already be past 3, so it is noted and not assumed.
    int at = ticks;
    RunFor(loop, 30ms);
    EXPECT_EQ(ticks, at);
}

TEST(uiTimer, NewIntervalTakesEffectAtOnceAndZeroStopsIt) {
    net::EventLoop loop;
    TTimer t(loop);
    // An hour, so a timer still on its old interval would miss WaitFor's deadline of ten seconds.
    t.SetInterval(3600 * 1000);
    int ticks = 0;
    t.OnTimer = [&](ui::TObject*) { ++ticks; };
    t.SetInterval(5);  // restarted with the new interval, not the old one
    ASSERT_TRUE(WaitFor(loop, [&] { return ticks >= 1; }));

    t.SetInterval(0);
    int at = ticks;
    RunFor(loop, 30ms);
    EXPECT_EQ(ticks, at);
    // A zero interval stops the ticks but leaves the enabled flag set.
    EXPECT_TRUE(t.Enabled());
}

TEST(uiTimer, DestroyedTimerNeverTicks) {
    net::EventLoop loop;
    // Declared outside the block, so a tick after the timer's end would still be counted.
    int ticks = 0;
    {
        TTimer t(loop);
        t.SetInterval(1);
        t.OnTimer = [&](ui::TObject*) { ++ticks; };
    }
    RunFor(loop, 20ms);
    EXPECT_EQ(ticks, 0);
}

TEST(uiTimer, DisablingFromItsOwnHandlerStopsIt) {
    net::EventLoop loop;
    TTimer t(loop);
    t.SetInterval(1);
    int ticks = 0;
    t.OnTimer = [&](ui::TObject*) {
        ++ticks;
        t.SetEnabled(false);
    };
    ASSERT_TRUE(WaitFor(loop, [&] { return ticks == 1; }));
    // Room for about twenty more ticks at 1 ms.
    RunFor(loop, 20ms);
    EXPECT_EQ(ticks, 1);
}

}  // namespace
