#include "proxy/service/WorkerChoice.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

size_t Pick(const std::vector<int32_t>& held, size_t self, size_t start) {
    return proxy::FewestHeld(held.size(), self, start, [&](size_t i) { return held.at(i); });
}

TEST(WorkerChoice, TheFewestHeldWinsAndTheAcceptingWorkerWinsTies) {
    const struct {
        std::vector<int32_t> held;
        size_t self, start, expected;
    } cases[] = {
        {{0, 0, 0, 0}, 0, 1, 0},   // idle: a lone client stays where it was accepted
        {{0, 0, 0, 0}, 0, 3, 0},   // whatever the turn
        {{1, 0, 0, 0}, 0, 1, 1},   // busy: the next idle one
        {{1, 0, 0, 0}, 0, 2, 2},   // equals take turns
        {{1, 1, 1, 0}, 0, 1, 3},   // the only idle one
        {{2, 1, 1, 1}, 0, 1, 1},   // the least busy, not the next in turn
        {{2, 3, 3, 3}, 0, 1, 0},   // the accepting one holds the fewest
        {{2, 2, 2, 2}, 0, 1, 0},   // all equal: it keeps the client
        {{5, 3, 1, 4}, 0, 3, 2},   // searched in turn from start, around the end
        {{7}, 0, 0, 0},            // one worker
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.held) + " start " + std::to_string(c.start));
        EXPECT_EQ(Pick(c.held, c.self, c.start), c.expected);
    }
}

// Handed clients one after another, while none leaves: they spread evenly.
TEST(WorkerChoice, ClientsThatStaySpreadEvenly) {
    std::vector<int32_t> held(4, 0);
    for (size_t next = 0; next < 12; ++next) ++held[Pick(held, 0, next)];
    EXPECT_EQ(held, (std::vector<int32_t>{3, 3, 3, 3}));
}

}  // namespace
