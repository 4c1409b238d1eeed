#pragma once
// Turns SIGINT, SIGTERM and SIGHUP into a call on the message loop. The handler
// only writes the signal's number into a pipe; the loop reads it and runs
// the callback as an ordinary handler, so no race with the program's state.
// One watch at a time; the previous dispositions come back on destruction.

#include "net/EventLoop.h"

#include <csignal>
#include <functional>

namespace ui {

class TSignalWatch {
public:
    TSignalWatch(net::EventLoop& loop, std::function<void(int signo)> onSignal);
    ~TSignalWatch();
    TSignalWatch(const TSignalWatch&) = delete;
    TSignalWatch& operator=(const TSignalWatch&) = delete;

private:
    void Drain();

    net::EventLoop& loop_;
    std::function<void(int)> onSignal_;
    int readFd_ = -1;
    int writeFd_ = -1;
    net::RegId reader_ = 0;
    struct sigaction saved_[3] = {};  // SIGINT, SIGTERM, SIGHUP
};

}  // namespace ui
