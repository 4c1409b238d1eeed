#include "proxy/login/LoginPool.h"

#include <string.h>
#include <system_error>

namespace proxy {

namespace {

void Wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

}  // namespace

TLoginPool::TLoginPool(std::shared_ptr<net::ThreadInbox> inbox, net::RegId target, unsigned msg, size_t threads)
    : inbox_(std::move(inbox)), target_(target), msg_(msg), size_(threads == 0 ? 1 : threads) {}

TLoginPool::~TLoginPool() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
        for (Job& j : queue_) Wipe(j.password);
        queue_.clear();
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

std::shared_ptr<TLoginTicket> TLoginPool::Submit(uint64_t key, std::shared_ptr<const TLogins> logins,
                                                       const std::string& name, std::string& password) {
    auto ticket = std::make_shared<TLoginTicket>();
    Job job;
    job.key = key;
    job.logins = std::move(logins);
    job.name = name;
    job.password = password;
    job.ticket = ticket;
    Wipe(password);
    {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.push_back(std::move(job));
        // Threads start as checks come, up to the pool's size. Without any,
        // the check waits, and the request time-out ends it.
        try {
            if (threads_.size() < size_) threads_.emplace_back([this] { Run(); });
        } catch (const std::system_error&) {
            if (threads_.empty()) throw;
        }
    }
    ready_.notify_one();
    return ticket;
}

size_t TLoginPool::Queued() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
}

void TLoginPool::Run() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mu_);
            ready_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (quit_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        auto ticket = job.ticket.lock();
        if (!ticket) {
            Wipe(job.password);
            continue;
        }
        ticket.reset();
        bool ok = job.logins && job.logins->Check(job.name, job.password);
        Wipe(job.password);
        inbox_->Post(target_, msg_, static_cast<uintptr_t>(job.key), ok ? 1 : 0);
    }
}

}  // namespace proxy
