#pragma once
// Small helpers for the component tests: a fresh loop per test that records
// escaped exceptions, bounded waits, and raw loopback peers outside the loop.

#include "buffsock/BufferedSocket.h"
#include "net/EventLoop.h"
#include "support/Loop.h"
#include "support/Raw.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vtest {

using namespace std::chrono_literals;

// A buffered socket class that counts its live objects.
class ProbeSocket : public buffsock::TBufferedSocket {
public:
    explicit ProbeSocket(net::TSockCtrl* owner) : buffsock::TBufferedSocket(owner) { ++Live(); }
    ~ProbeSocket() override { --Live(); }
    static int& Live() {
        static int n = 0;
        return n;
    }
};

// Receives the test's own posted messages.
class Target : public net::MessageTarget {
public:
    std::function<void(unsigned)> OnMessage;
    void HandleMessage(unsigned msg, uintptr_t, intptr_t) override {
        if (OnMessage) OnMessage(msg);
    }
};

class LoopTest : public ::testing::Test {
protected:
    LoopTest() {
        loop.OnException = [this](std::exception_ptr p) {
            try {
                std::rethrow_exception(p);
            } catch (const std::exception& e) {
                errors.emplace_back(e.what());
            } catch (...) {
                errors.emplace_back("unknown exception");
            }
        };
        targetId = loop.RegisterTarget(&target);
    }
    ~LoopTest() override { loop.UnregisterTarget(targetId); }

    void TearDown() override {
        for (const auto& e : errors) ADD_FAILURE() << "escaped a handler: " << e;
    }

    // The shared waits, on this test's loop: short slices, so that a pred
    // reading the test's own descriptors is seen in time too.
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
        return vtest::RunUntil(loop, pred, limit);
    }
    void Settle() { vtest::Settle(loop); }

    net::EventLoop loop;
    std::vector<std::string> errors;
    Target target;
    net::RegId targetId = 0;
};

}  // namespace vtest
