#pragma once
// -API: a Unix socket on the main loop answering HTTP/1.1 with JSON,
// one request per connection. It keeps a small record of each pair from
// the observer's reports (opened, counts, closed), so a listing never
// reaches into a worker's state.

#include "net/EventLoop.h"
#include "proxy/report/Observer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace app {

class TControlApi {
public:
    struct TActions {
        std::function<bool(uint64_t)> disconnect;  // false: no such pair
        std::function<void()> reload;              // as SIGHUP
        std::function<bool()> listening;
    };
    TControlApi(net::EventLoop& loop, TActions actions);
    ~TControlApi();
    TControlApi(const TControlApi&) = delete;
    TControlApi& operator=(const TControlApi&) = delete;

    // Binds and listens at path; raises with the reason when it cannot.
    void Listen(const std::string& path);

    void Opened(const proxy::TPairInfo& pair);
    void Moved(const proxy::TPairInfo& pair);
    void Closed(const proxy::TPairInfo& pair);

    // Bounds of one request: its head, and how long it may take to come.
    static constexpr size_t kMaxHead = 8192;
    static constexpr std::chrono::milliseconds kHeadTimeout{2000};

    // The answer to one request head (without its blank line): status
    // line, headers and body.
    std::string Answer(const std::string& head);

private:
    struct TPair {
        std::string client, dest, user, route;
        int64_t sent = 0, received = 0;
        std::chrono::steady_clock::time_point since;
    };
    struct TClient {
        int fd = -1;
        net::RegId reader = 0;
        std::string in;
        std::chrono::steady_clock::time_point since;
        bool done = false;
    };
    void Accept();
    void Read(TClient& c);
    void Finish(TClient& c, const std::string& response);
    void Sweep();
    std::string Sessions() const;
    std::string Users() const;

    net::EventLoop& loop_;
    TActions actions_;
    int listener_ = -1;
    net::RegId listenReader_ = 0;
    std::string path_;
    net::TimerId sweep_ = 0;
    net::TimerId reap_ = 0;
    std::map<int, std::unique_ptr<TClient>> clients_;
    std::map<uint64_t, TPair> pairs_;
    // Bytes of the pairs that ended, by client address.
    std::map<std::string, std::pair<int64_t, int64_t>> ended_;
    // The same by login name, for pairs that had one.
    std::map<std::string, std::pair<int64_t, int64_t>> endedUsers_;
};

}  // namespace app
