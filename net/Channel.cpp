#include "net/Channel.h"

#include <csignal>
#include <pthread.h>

namespace net {

std::thread StartWorkerThread(std::function<void()> body) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    // The new thread inherits the mask; this one gets its own back at once.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    try {
        std::thread t(std::move(body));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return t;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
}

}  // namespace net
