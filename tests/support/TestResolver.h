#pragma once
// Stands in for the system's resolver while it lives: answers from a table
// of its own, and a name or address that is held waits until released.
// The state is shared with the lookup threads, which may outlive it.

#include "net/Address.h"
#include "net/Resolver.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vtest {

class TestResolver {
public:
    TestResolver() : st_(std::make_shared<State>()) {
        net::SetLookupRunner([st = st_](net::LookupJob& job) { st->Answer(job); });
    }
    ~TestResolver() {
        net::SetLookupRunner(nullptr);
        std::lock_guard<std::mutex> lock(st_->mu);
        st_->held.clear();
        st_->cv.notify_all();
    }
    TestResolver(const TestResolver&) = delete;
    TestResolver& operator=(const TestResolver&) = delete;

    // Forward: name → addresses (IPv4 or IPv6 literals); an unknown name is
    // not found (11001), one with no address of the family asked for has
    // no data (11004).
    void Add(const std::string& name, std::vector<std::string> addrs) {
        std::lock_guard<std::mutex> lock(st_->mu);
        st_->forward[name] = std::move(addrs);
    }
    // Reverse: dotted address → name; an unknown address has no name.
    void AddReverse(const std::string& addr, const std::string& name) {
        std::lock_guard<std::mutex> lock(st_->mu);
        st_->reverse[addr] = name;
    }
    // A name (or dotted address, for reverse lookups) answers only once released.
    void Hold(const std::string& key) {
        std::lock_guard<std::mutex> lock(st_->mu);
        st_->held.insert(key);
    }
    void Release(const std::string& key) {
        std::lock_guard<std::mutex> lock(st_->mu);
        st_->held.erase(key);
        st_->cv.notify_all();
    }
    // Lookups asked for a key so far, and those answered.
    int Asked(const std::string& key) const {
        std::lock_guard<std::mutex> lock(st_->mu);
        auto it = st_->asked.find(key);
        return it == st_->asked.end() ? 0 : it->second;
    }
    int Answered() const {
        std::lock_guard<std::mutex> lock(st_->mu);
        return st_->answered;
    }

private:
    struct State {
        mutable std::mutex mu;
        std::condition_variable cv;
        std::map<std::string, std::vector<std::string>> forward;
        std::map<std::string, std::string> reverse;
        std::set<std::string> held;
        std::map<std::string, int> asked;
        int answered = 0;

        void Answer(net::LookupJob& job) {
            char text[INET_ADDRSTRLEN] = {};
            std::string key = job.reverse ? inet_ntop(AF_INET, &job.addr, text, sizeof text) : job.name;
            std::unique_lock<std::mutex> lock(mu);
            ++asked[key];
            cv.wait(lock, [&] { return held.count(key) == 0; });
            ++answered;
            if (job.reverse) {
                auto it = reverse.find(key);
                if (it == reverse.end()) job.error = 11001;
                else job.name = it->second;
                return;
            }
            auto it = forward.find(key);
            if (it == forward.end() || it->second.empty()) {
                job.error = 11001;
                return;
            }
            // Addresses of either family, in the table's order; IPv6 ones
            // only for a lookup that asks for them.
            for (const auto& a : it->second) {
                auto ip = net::ParseIpLiteral(a);
                if (!ip || (ip->IsV6() && !job.anyFamily)) continue;
                job.ips.push_back(*ip);
                if (ip->IsV6()) continue;
                in_addr x{};
                std::memcpy(&x, ip->bytes.data(), 4);
                job.addrs.push_back(x);
            }
            if (job.ips.empty()) job.error = 11004;
            else if (!job.addrs.empty()) job.addr = job.addrs.front();
        }
    };
    std::shared_ptr<State> st_;
};

}  // namespace vtest
