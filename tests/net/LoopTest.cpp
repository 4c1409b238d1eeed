// Posted messages, timers, their order in a pass, and held notifications.

#include "support/TestConn.h"

#include "net/SockError.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct Recorder : net::MessageTarget {
    explicit Recorder(std::vector<std::string>& l, std::string n = "msg") : log(l), name(std::move(n)) {}
    void HandleMessage(unsigned msg, uintptr_t, intptr_t) override { log.push_back(name + std::to_string(msg)); }
    std::vector<std::string>& log;
    std::string name;
};

class Loop : public ::testing::Test {
protected:
    net::EventLoop loop;
    vtest::ExceptionRecorder errors{loop};
    std::vector<std::string> log;
};

// A lookup thread may finish after its loop is gone: its post is dropped,
// and the loop's closed wake descriptor (perhaps reused) is not written.
// A lookup thread may finish after its loop is gone: its post is dropped,
// and the loop's closed wake descriptor, whose number may be in use again,
// is not written.
TEST(LoopLifetime, APostFromAThreadAfterTheLoopIsGoneIsDropped) {
    std::shared_ptr<net::ThreadInbox> inbox;
    { inbox = net::EventLoop().Inbox(); }
    // The loop's three descriptors are free again; these take their numbers.
    int reused[3];
    for (int& fd : reused) fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread([inbox] { inbox->Post(1, 1, 0, 0); }).join();
    EXPECT_TRUE(inbox->Take().empty());
    for (int fd : reused) {
        uint64_t v = 0;
        EXPECT_EQ(::read(fd, &v, sizeof v), -1) << "a write reached descriptor " << fd;
        ::close(fd);
    }
}

TEST_F(Loop, MessagesToAnUnregisteredTargetAreDropped) {
    Recorder gone(log, "gone"), fresh(log, "fresh");
    net::RegId old = loop.RegisterTarget(&gone);
    loop.PostMessage(old, 1, 0, 0);
    loop.PostFromThread(old, 2, 0, 0);
    loop.UnregisterTarget(old);
    // The freed slot is taken again; the old messages must not reach it.
    net::RegId now = loop.RegisterTarget(&fresh);
    loop.PostMessage(0, 3, 0, 0);
    loop.PostMessage(now, 4, 0, 0);
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return !log.empty(); }));
    vtest::Settle(loop);
    EXPECT_EQ(log, std::vector<std::string>{"fresh4"});
    loop.UnregisterTarget(now);
}

TEST_F(Loop, AQueueThatWrapsAndGrowsKeepsItsOrder) {
    Recorder rec(log);
    net::RegId target = loop.RegisterTarget(&rec);
    std::vector<std::string> want;
    unsigned next = 0;
    // Each round starts where the last one left the queue's storage.
    for (unsigned round : {40u, 100u, 7u, 300u}) {
        for (unsigned i = 0; i < round; ++i, ++next) {
            loop.PostMessage(target, next, 0, 0);
            want.push_back("msg" + std::to_string(next));
        }
        loop.RunOnce(0);
        ASSERT_EQ(log, want);
    }
    loop.UnregisterTarget(target);
}

TEST_F(Loop, MessagesFromAnotherThreadArriveInOrder) {
    Recorder rec(log);
    net::RegId target = loop.RegisterTarget(&rec);
    std::thread poster([&] {
        for (unsigned i = 0; i < 200; ++i) loop.PostFromThread(target, i, 0, 0);
    });
    bool done = vtest::RunUntil(loop, [&] { return log.size() == 200; });
    poster.join();
    ASSERT_TRUE(done);
    for (unsigned i = 0; i < 200; ++i) ASSERT_EQ(log[i], "msg" + std::to_string(i));
    loop.UnregisterTarget(target);
}

TEST_F(Loop, TimersFireOnceOrPeriodicallyUntilCancelled) {
    int once = 0, cancelledEarly = 0, periodic = 0, selfCancelling = 0;
    loop.AddTimer(5ms, false, [&] { ++once; });
    net::TimerId early = loop.AddTimer(5ms, false, [&] { ++cancelledEarly; });
    loop.CancelTimer(early);
    net::TimerId tick = loop.AddTimer(2ms, true, [&] { ++periodic; });
    net::TimerId self = 0;
    self = loop.AddTimer(1ms, true, [&] {
        if (++selfCancelling == 3) loop.CancelTimer(self);
    });
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return periodic >= 3 && selfCancelling == 3 && once == 1; }));
    loop.CancelTimer(tick);
    int periodicAtCancel = periodic;
    // A later timer marks time that the cancelled ones would have used.
    bool sentinel = false;
    loop.AddTimer(30ms, false, [&] { sentinel = true; });
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return sentinel; }));
    EXPECT_EQ(once, 1);
    EXPECT_EQ(cancelledEarly, 0);
    EXPECT_EQ(periodic, periodicAtCancel);
    EXPECT_EQ(selfCancelling, 3);
}

TEST_F(Loop, ATickCancelledByAnEarlierTickInTheSamePassDoesNotFire) {
    int second = 0;
    net::TimerId victim = 0;
    loop.AddTimer(0ms, false, [&] { loop.CancelTimer(victim); });
    victim = loop.AddTimer(0ms, false, [&] { ++second; });
    loop.RunOnce(0);
    bool sentinel = false;
    loop.AddTimer(10ms, false, [&] { sentinel = true; });
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return sentinel; }));
    EXPECT_EQ(second, 0);
}

TEST_F(Loop, MessagesAndNotificationsComeBeforeTimerTicksInAPass) {
    vtest::Link link(loop);
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return link.conn.Notes(net::FD_WRITE) == 1; }));
    link.conn.onRead = [&] { log.push_back("read"); };
    Recorder rec(log);
    net::RegId target = loop.RegisterTarget(&rec);
    loop.AddTimer(0ms, false, [&] { log.push_back("tick"); });
    vtest::SendAll(link.Peer(), "x");
    ASSERT_TRUE(vtest::WaitPending(link.conn.Sock().Handle(), 1));
    loop.PostMessage(target, 1, 0, 0);
    loop.PostMessage(target, 2, 0, 0);
    loop.RunOnce(0);
    EXPECT_EQ(log, (std::vector<std::string>{"msg1", "msg2", "read", "tick"}));
    loop.UnregisterTarget(target);
}

TEST_F(Loop, HeldNotificationsKeepTheirOrderWhileMessagesRun) {
    vtest::Link a(loop), b(loop), c(loop), d(loop);
    for (vtest::Link* l : {&a, &b, &c, &d}) {
        ASSERT_TRUE(vtest::RunUntil(loop, [&] { return l->conn.Notes(net::FD_WRITE) == 1; }));
    }
    auto record = [&](const char* name) {
        return [this, name](unsigned ev) {
            if (ev == net::FD_READ) log.push_back(name);
        };
    };
    a.conn.onNotify = record("a");
    b.conn.onNotify = record("b");
    c.conn.onNotify = record("c");
    d.conn.onNotify = record("d");
    Recorder rec(log);
    net::RegId target = loop.RegisterTarget(&rec);

    loop.HoldSocketNotifications();
    loop.HoldSocketNotifications();  // holds nest
    // One socket per pass, so the order the system reported is known.
    for (vtest::Link* l : {&c, &a, &b}) {
        vtest::SendAll(l->Peer(), "x");
        ASSERT_TRUE(vtest::WaitPending(l->conn.Sock().Handle(), 1));
        vtest::Settle(loop);
    }
    loop.PostMessage(target, 1, 0, 0);
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return !log.empty(); }));
    EXPECT_EQ(log, std::vector<std::string>{"msg1"});
    // A socket closed while held loses its notification.
    a.conn.Sock().Close();
    loop.ReleaseSocketNotifications();
    vtest::Settle(loop);
    EXPECT_EQ(log, std::vector<std::string>{"msg1"});

    // Reported after the release, but not yet fetched: it queues behind.
    vtest::SendAll(d.Peer(), "x");
    ASSERT_TRUE(vtest::WaitPending(d.conn.Sock().Handle(), 1));
    loop.ReleaseSocketNotifications();
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return log.size() == 4; }));
    vtest::Settle(loop);
    EXPECT_EQ(log, (std::vector<std::string>{"msg1", "c", "b", "d"}));
    EXPECT_EQ(b.conn.Sock().ReadCount(), 1u);
    EXPECT_TRUE(errors.messages.empty());
    loop.UnregisterTarget(target);
}

// Lets every timer added so far with at most `ms` fall due: the clock is
// the timers' own, so after this they are due, not merely likely to be.
void LetFallDue(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms + 1ms); }

// The order of a pass's ticks, and what a tick may do to the others: add,
// cancel, re-arm, or run a pass of its own.
TEST_F(Loop, TicksOfAPassFireInDeadlineOrderOnceEach) {
    // Added out of their order; the two at 0 ms by their order of adding.
    loop.AddTimer(4ms, false, [&] { log.push_back("d"); });
    loop.AddTimer(0ms, false, [&] { log.push_back("a"); });
    loop.AddTimer(2ms, false, [&] { log.push_back("c"); });
    loop.AddTimer(0ms, false, [&] { log.push_back("b"); });
    LetFallDue(4ms);
    loop.RunOnce(0);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d"}));

    // A tick added by a tick, due at once, waits for the next pass; a
    // periodic one of 0 ms fires once a pass, never twice in one.
    log.clear();
    int periodic = 0;
    net::TimerId tick = loop.AddTimer(0ms, true, [&] { ++periodic; });
    loop.AddTimer(0ms, false, [&] { loop.AddTimer(0ms, false, [&] { log.push_back("added"); }); });
    LetFallDue(0ms);
    loop.RunOnce(0);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(periodic, 1);
    LetFallDue(0ms);
    loop.RunOnce(0);
    EXPECT_EQ(log, std::vector<std::string>{"added"});
    EXPECT_EQ(periodic, 2);
    loop.CancelTimer(tick);

    // A tick that runs a pass of its own: the ticks due with it fire in
    // that pass, and the outer pass does not fire them again.
    log.clear();
    loop.AddTimer(0ms, false, [&] {
        log.push_back("outer");
        loop.RunOnce(0);
        log.push_back("back");
    });
    loop.AddTimer(0ms, false, [&] { log.push_back("second"); });
    loop.AddTimer(0ms, false, [&] { log.push_back("third"); });
    LetFallDue(0ms);
    loop.RunOnce(0);
    EXPECT_EQ(log, (std::vector<std::string>{"outer", "second", "third", "back"}));
    EXPECT_TRUE(errors.messages.empty());
}

// Thousands of timers far off and one due: the due one fires, and of the
// far ones, cancelled in bulk (the heap is rebuilt), only those left stay.
TEST_F(Loop, ManyTimersCancelledInBulkLeaveTheRestOnTime) {
    std::vector<net::TimerId> far;
    int farFired = 0;
    for (int i = 0; i < 5000; ++i) far.push_back(loop.AddTimer(1h, false, [&] { ++farFired; }));
    bool due = false;
    loop.AddTimer(1ms, false, [&] { due = true; });
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return due; }));
    for (size_t i = 0; i + 1 < far.size(); ++i) loop.CancelTimer(far[i]);
    // Cancelling one already cancelled, or unknown, changes nothing.
    loop.CancelTimer(far[0]);
    loop.CancelTimer(0);
    std::vector<int> order;
    loop.AddTimer(3ms, false, [&] { order.push_back(3); });
    loop.AddTimer(1ms, false, [&] { order.push_back(1); });
    net::TimerId late = loop.AddTimer(2ms, false, [&] { order.push_back(2); });
    loop.CancelTimer(late);
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_EQ(farFired, 0);
    // The last far one is still there: cancelling it is the only way out.
    loop.CancelTimer(far.back());
}

// The loop never goes on silently deaf: a wait the system refuses, or a
// descriptor it cannot watch, raises with the system's text.
TEST(LoopFailure, AFailedWaitOrAnUnwatchableReaderRaises) {
    net::EventLoop loop;
    try {
        loop.AddReader(-1, [] {});
        ADD_FAILURE() << "a bad descriptor was taken";
    } catch (const net::ESockError& e) {
        EXPECT_NE(std::string(e.what()).find("epoll_ctl"), std::string::npos) << e.what();
        EXPECT_NE(e.Code, 0);
    }
    // A plain file is always readable: no reader, and the caller reads it.
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(loop.AddReader(fileno(f), [] {}), 0u);
    std::fclose(f);
    // The loop still works after both.
    bool fired = false;
    loop.AddTimer(0ms, false, [&] { fired = true; });
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return fired; }));

    // Its epoll descriptor replaced by one that is not: the wait fails.
    int other = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::dup2(other, loop.Fd()), loop.Fd());
    ::close(other);
    try {
        loop.RunOnce(0);
        ADD_FAILURE() << "the failed wait passed silently";
    } catch (const net::ESockError& e) {
        EXPECT_NE(std::string(e.what()).find("epoll_wait"), std::string::npos) << e.what();
    }
}

}  // namespace
