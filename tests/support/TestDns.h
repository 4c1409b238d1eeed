#pragma once
// A small DNS server for tests and benchmarks, on a loopback address inside
// a network and mount namespace of the process's own, whose /etc/resolv.conf
// names it. Each answer can come after a delay, or never; the system's own
// resolver (getaddrinfo, getnameinfo) then waits as it would for a slow
// name server. Run the process through tests/support/own-namespaces.sh,
// which starts it in namespaces of its own and names the outer ones, so
// that the program can tell it will never mount over the machine's file.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vtest {

class TestDns {
public:
    static constexpr const char* kServer = "127.0.0.53";

    // Checks that this process has network and mount namespaces apart from
    // those the wrapper started in, brings lo up there and mounts a resolv.conf naming
    // kServer over /etc/resolv.conf. False, with the reason, otherwise: it
    // never touches the machine's own files.
    static bool EnterOwnResolver(std::string* why);

    TestDns();
    ~TestDns();
    TestDns(const TestDns&) = delete;
    TestDns& operator=(const TestDns&) = delete;
    bool Ok() const { return fd_ >= 0; }

    // An A record; after the first `fast` queries of the name each answer
    // waits `delay`. A negative delay never answers.
    void Add(const std::string& name, const std::string& addr, std::chrono::milliseconds delay = {}, int fast = 0);
    // A PTR record for a dotted address.
    void AddReverse(const std::string& addr, const std::string& name, std::chrono::milliseconds delay = {});

    // When the latest query for a name arrived and when its answer left.
    struct Times {
        int queries = 0;
        std::chrono::steady_clock::time_point asked, answered;
    };
    Times TimesOf(const std::string& name) const;

private:
    struct Record {
        std::string data;  // A: 4 bytes; PTR: the name
        std::chrono::milliseconds delay{};
        int fast = 0;
    };
    struct Reply {
        std::chrono::steady_clock::time_point due;
        std::string bytes;
        std::string name;
        std::vector<unsigned char> to;  // sockaddr_in
    };
    void Serve();
    void Handle(const unsigned char* q, size_t n, const void* from, unsigned fromLen);

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::map<std::string, Record> a_, ptr_;
    std::map<std::string, Times> times_;
    std::vector<Reply> pending_;
    std::thread thread_;
};

}  // namespace vtest
