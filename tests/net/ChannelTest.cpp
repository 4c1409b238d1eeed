// The typed inbox between threads: order, batching, and signals kept from
// worker threads; and the loop's owner check.

#include "net/Channel.h"
#include "support/Loop.h"

#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Item {
    int sender;
    int seq;
};

// Each sender's items arrive in its order, every one exactly once, while
// several threads send batches and single items at once.
TEST(Channel, ItemsOfEverySenderArriveOnceAndInOrder) {
    net::EventLoop loop;
    net::TChannel<Item> ch;
    std::vector<int> next(4, 0);
    bool ordered = true;
    int total = 0;
    ch.Attach(loop, [&](std::vector<Item>& items) {
        for (const Item& i : items) {
            ordered = ordered && i.seq == next[static_cast<size_t>(i.sender)];
            next[static_cast<size_t>(i.sender)] = i.seq + 1;
            ++total;
        }
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s)
        senders.push_back(std::thread([&ch, s] {
            std::vector<Item> batch;
            for (int i = 0; i < 3000; ++i) {
                if (s % 2 == 0) {
                    ch.Send(Item{s, i});
                    continue;
                }
                batch.push_back(Item{s, i});
                if (batch.size() == 7) ch.Send(batch);
            }
            ch.Send(batch);
        }));
    bool done = vtest::RunUntil(loop, [&] { return total == 12000; }, 10s);
    for (auto& t : senders) t.join();
    EXPECT_TRUE(done) << total;
    EXPECT_TRUE(ordered);
}

// A receiver that has not drained is not woken again: many batches, one wake.
TEST(Channel, WakesOnlyWhenTheInboxWasEmpty) {
    net::EventLoop loop;
    net::TChannel<int> ch;
    std::vector<int> got;
    ch.Attach(loop, [&](std::vector<int>& items) { got.insert(got.end(), items.begin(), items.end()); });
    std::thread([&] {
        for (int b = 0; b < 50; ++b) {
            std::vector<int> batch{b, b};
            ch.Send(batch);
            EXPECT_TRUE(batch.empty()) << "the items are moved in";
        }
    }).join();
    EXPECT_EQ(ch.Wakes(), 1u);
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return got.size() == 100; }));
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(got.back(), 49);
    ch.Send(7);
    EXPECT_EQ(ch.Wakes(), 2u) << "drained: the next item wakes again";
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return got.size() == 101; }));
}

TEST(Channel, WorkerThreadsHaveTheStopSignalsBlocked) {
    bool blocked[3] = {};
    net::StartWorkerThread([&] {
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        blocked[0] = sigismember(&now, SIGINT) == 1;
        blocked[1] = sigismember(&now, SIGTERM) == 1;
        blocked[2] = sigismember(&now, SIGHUP) == 1;
    }).join();
    EXPECT_TRUE(blocked[0] && blocked[1] && blocked[2]);
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_EQ(sigismember(&mine, SIGTERM), 0) << "the starting thread keeps its mask";
}

// A socket or timer put into another thread's loop stops every build.
TEST(LoopOwnerDeathTest, ATimerAddedFromAnotherThreadStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            net::EventLoop loop;
            std::thread([&] { loop.AddTimer(1ms, false, [] {}); }).join();
        },
        "does not own the loop");
}

}  // namespace
