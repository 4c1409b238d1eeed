#pragma once
// Driving the loop from a test, with a deadline for every wait.

#include "net/EventLoop.h"

#include <chrono>
#include <functional>

namespace vtest {

using namespace std::chrono_literals;

// Top-level passes, each waiting at most 2 ms, until pred holds or the time
// is up; at the deadline pred has a last look. Short slices, because pred
// may read the test's own sockets, which nothing in the loop announces.
bool RunUntil(net::EventLoop& loop, const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s);

// Delivers whatever is due now: waits up to 20 ms for the loop to have work,
// then runs five short passes. Call it once the system holds the data in
// question: edges already reported make the epoll descriptor readable, a
// pass fetches them and the next delivers what the first re-armed.
void Settle(net::EventLoop& loop);

}  // namespace vtest
