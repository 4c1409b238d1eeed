// The worker loops on their own, without the window: which worker each
// client the first one accepts goes to.
#include "app/Workers.h"
#include "loopback/Addr.h"
#include "support/Loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

class WorkerPool : public ::testing::Test {
protected:
    static constexpr int kWorkers = 4;

    void SetUp() override {
        pool = std::make_unique<app::TWorkerPool>(loop, kWorkers, [this](proxy::TWorkerReport& r) {
            if (std::holds_alternative<proxy::report::Listening>(r.what) ||
                std::holds_alternative<proxy::report::Failed>(r.what) ||
                std::holds_alternative<proxy::report::Stopped>(r.what))
                pool->Replies[static_cast<size_t>(r.worker)] = std::move(r);
        });
        pool->Epoch = 1;
        auto cfg = std::make_shared<proxy::TWorkerConfig>();
        // Moved in whole: assigning the literals trips g++ 12's -Wrestrict.
        cfg->settings.server.address = std::string("127.0.0.1");
        cfg->settings.server.port = std::string("0");
        cfg->admitted = std::make_shared<std::atomic<int32_t>>(0);
        auto to = std::make_shared<std::vector<proxy::TWorker*>>();
        for (int i = 0; i < kWorkers; ++i) to->push_back(&pool->Worker(i));
        cfg->handTo = to;
        Send(0, cfg);
        ASSERT_TRUE(Replied(0, 1));
        auto* first = std::get_if<proxy::report::Listening>(&pool->Replies[0]->what);
        ASSERT_NE(first, nullptr);
        auto rest = std::make_shared<proxy::TWorkerConfig>(*cfg);
        rest->settings.server.port = first->port;
        rest->handTo.reset();
        rest->accepts = false;
        rest->bound = first->bound;
        rest->boundLen = first->boundLen;
        for (int i = 1; i < kWorkers; ++i) Send(i, rest);
        ASSERT_TRUE(Replied(1, kWorkers));
        port = static_cast<uint16_t>(std::stoi(rest->settings.server.port));
    }

    void TearDown() override {
        for (int fd : clients) ::close(fd);
        if (!pool) return;
        pool->Replies.assign(kWorkers, std::nullopt);
        pool->SendAll(proxy::TWorkerCommand{1, proxy::command::Stop{}});
        EXPECT_TRUE(Replied(0, kWorkers));
    }

    void Send(int i, std::shared_ptr<const proxy::TWorkerConfig> cfg) {
        proxy::TWorkerCommand c;
        c.epoch = 1;
        c.what.emplace<proxy::command::Start>(proxy::command::Start{std::move(cfg)});
        pool->Worker(i).Send(std::move(c));
    }
    bool Replied(int from, int to) {
        return vtest::RunUntil(
            loop,
            [&] {
                for (int i = from; i < to; ++i)
                    if (!pool->Replies[static_cast<size_t>(i)]) return false;
                return true;
            },
            10s);
    }

    std::vector<int32_t> Held() {
        std::vector<int32_t> held;
        for (int i = 0; i < kWorkers; ++i) held.push_back(pool->Worker(i).Held().load());
        return held;
    }
    int32_t Total() {
        int32_t n = 0;
        for (int32_t h : Held()) n += h;
        return n;
    }
    // A client that connects and then says nothing, so its worker holds it.
    void Connect() {
        // Counted before the connect: the worker may take it at once.
        const int32_t before = Total();
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback::Loopback(port);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        clients.push_back(fd);
        ASSERT_TRUE(vtest::RunUntil(loop, [&] { return Total() == before + 1; }, 10s)) << ::testing::PrintToString(Held());
    }
    void CloseAll() {
        for (int fd : clients) ::close(fd);
        clients.clear();
        ASSERT_TRUE(vtest::RunUntil(loop, [&] { return Total() == 0; }, 10s)) << ::testing::PrintToString(Held());
    }

    net::EventLoop loop;
    std::unique_ptr<app::TWorkerPool> pool;
    uint16_t port = 0;
    std::vector<int> clients;
};

// One connection after another, each gone before the next: all of them on
// the accepting worker, none crossing to another thread.
TEST_F(WorkerPool, ALoneClientsConnectionsStayOnOneWorker) {
    for (int i = 0; i < 6; ++i) {
        ASSERT_NO_FATAL_FAILURE(Connect());
        EXPECT_EQ(Held(), (std::vector<int32_t>{1, 0, 0, 0})) << "connection " << i;
        ASSERT_NO_FATAL_FAILURE(CloseAll());
    }
}

// Clients that stay spread one to a worker, then two; once they leave, the
// next goes to the accepting worker again.
TEST_F(WorkerPool, ClientsThatStaySpreadByTheFewestHeld) {
    for (int i = 0; i < kWorkers; ++i) ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(Held(), (std::vector<int32_t>{1, 1, 1, 1}));
    for (int i = 0; i < kWorkers; ++i) ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(Held(), (std::vector<int32_t>{2, 2, 2, 2}));
    ASSERT_NO_FATAL_FAILURE(CloseAll());
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(Held(), (std::vector<int32_t>{1, 0, 0, 0}));
}

}  // namespace
