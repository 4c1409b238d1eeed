/*
 * Drives an event loop from a test in short RunOnce passes, either until a predicate holds or for
 * one fixed round after a brief poll.
 */
#include "support/Loop.h"

#include <poll.h>

namespace vtest {

bool RunUntil(net::EventLoop& loop, const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        loop.RunOnce(2);
    }
    return true;
}

void Settle(net::EventLoop& loop) {
    pollfd p{loop.Fd(), POLLIN, 0};
    ::poll(&p, 1, 20);
    for (int i = 0; i < 5; ++i) loop.RunOnce(1);
}

}  // namespace vtest
