// Posted messages, timers, their order in a pass, and held notifications.

#include "support/TestConn.h"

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

}  // namespace
