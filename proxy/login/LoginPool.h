#pragma once
// Password checks beside the loop. A check is crypt_r: tens of milliseconds
// for a yescrypt hash, seconds for SHA-512 with many rounds. On the loop
// thread it would hold every pair meanwhile, so a few threads take checks
// from a queue and post each answer to the loop's inbox, keyed by what the
// asker gave: the asker may be gone by then, and looks again.

#include "net/EventLoop.h"
#include "proxy/login/Logins.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace proxy {

// What an asker holds while its check is queued or running.
struct TLoginTicket {};

// Checks running at once; more wait in the queue.
constexpr size_t kLoginThreads = 3;

class TLoginPool {
public:
    // Answers go to target as msg, wparam = the key, lparam = 1 when the
    // password is right.
    TLoginPool(std::shared_ptr<net::ThreadInbox> inbox, net::RegId target, unsigned msg,
               size_t threads = kLoginThreads);
    // Waits for the checks running to end; those still queued are dropped.
    ~TLoginPool();
    TLoginPool(const TLoginPool&) = delete;
    TLoginPool& operator=(const TLoginPool&) = delete;

    // Queues a check; the password is wiped here, and the copy once checked.
    // The ticket is held by the asker: once it is let go, a check not yet
    // started is skipped and nothing is posted.
    std::shared_ptr<TLoginTicket> Submit(uint64_t key, std::shared_ptr<const TLogins> logins, const std::string& name,
                                    std::string& password);
    size_t Queued() const;

private:
    struct Job {
        uint64_t key = 0;
        std::shared_ptr<const TLogins> logins;
        std::string name;
        std::string password;
        std::weak_ptr<TLoginTicket> ticket;
    };
    void Run();

    std::shared_ptr<net::ThreadInbox> inbox_;
    net::RegId target_;
    unsigned msg_;
    size_t size_;
    // The queue between the loop and the checking threads. These threads
    // have no loop of their own to post to, and each login takes the lock
    // twice, far from the relay's hot path.
    mutable std::mutex mu_;
    std::condition_variable ready_;
    std::deque<Job> queue_;
    bool quit_ = false;
    std::vector<std::thread> threads_;  // started with the first check
};

}  // namespace proxy
