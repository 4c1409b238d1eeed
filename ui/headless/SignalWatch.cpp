/*
 * Carries a signal out of handler context through a pipe: OnSignal writes the number as one byte,
 * the loop's reader calls Drain, and Drain hands at most one SIGHUP and one stop signal to the
 * callback. A signal handler gets no pointer to an object, so the write end sits in a process-wide
 * atomic, which also enforces the single watch.
 */
#include "ui/headless/SignalWatch.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace ui {

namespace {

std::atomic<int> gWriteFd{-1};
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kWatched = sizeof kSignals / sizeof kSignals[0];

extern "C" void OnSignal(int signo) {
    // write can change errno, which the interrupted code may be about to read.
    int saved = errno;
    int fd = gWriteFd.load();
    if (fd >= 0) {
        unsigned char b = static_cast<unsigned char>(signo);
        // Non-blocking: a full pipe already holds a wake-up.
        [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    }
    errno = saved;
}

}  // namespace

TSignalWatch::TSignalWatch(net::EventLoop& loop, std::function<void(int)> onSignal)
    : loop_(loop), onSignal_(std::move(onSignal)) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("cannot create the signal pipe");
    readFd_ = fds[0];
    writeFd_ = fds[1];
    int expected = -1;
    // Succeeds only from -1, so the test for another watch and the claim are one step.
    if (!gWriteFd.compare_exchange_strong(expected, writeFd_)) {
        ::close(readFd_);
        ::close(writeFd_);
        throw std::logic_error("only one signal watch at a time");
    }
    // Reader and pipe are ready before the first handler goes in, so an early signal already has
    // somewhere to go.
    reader_ = loop_.AddReader(readFd_, [this] { Drain(); });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < kWatched; ++i) sigaction(kSignals[i], &sa, &saved_[i]);
}

TSignalWatch::~TSignalWatch() {
    for (int i = 0; i < kWatched; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
    gWriteFd.store(-1);
    loop_.RemoveReader(reader_);
    ::close(readFd_);
    ::close(writeFd_);
}

void TSignalWatch::Drain() {
    unsigned char buf[64];
    int stop = 0;
    bool hangup = false;
    for (;;) {
        ssize_t n = ::read(readFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            // The last stop signal wins: SIGTERM, SIGHUP, SIGINT in one batch give a call with
            // SIGHUP, then one with SIGINT.
            if (buf[i] == SIGHUP) hangup = true;
            else stop = buf[i];
        }
    }
    // Several signals in one batch ask for one reload and one stop, the
    // stop last.
    if (hangup && onSignal_) onSignal_(SIGHUP);
    if (stop && onSignal_) onSignal_(stop);
}

}  // namespace ui
