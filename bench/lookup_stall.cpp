// How long a stream through the real proxy stands still while another
// client's lookup takes 2 s. Runs in namespaces of its own with the test
// name server (tests/support/TestDns.h):
//
//   tests/support/own-namespaces.sh build/release/bench/lookup_stall <vantrelo> [hosts|upstream]
//
// hosts: ok_hosts.txt holds the name pattern "localhost" (-RES); the stream's
// client is 127.0.0.1 (named by /etc/hosts), the slow one 127.0.0.9, whose
// reverse lookup the name server answers after 2 s.
// upstream: -RH upstream.test, a scripted upstream that grants and reads;
// every lookup of its name after the first takes 2 s.
// Prints the largest gap between two reads of the stream's bytes around
// the slow client's wait, and how long that client waited. Every loop is
// bounded in count and time.

#include "TestDns.h"

#include "loopback/Addr.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kProxyPort = 1080;  // the namespace is ours: no one else listens
constexpr uint16_t kSinkPort = 7000;

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "lookup_stall: %s\n", what.c_str());
    std::exit(1);
}

int Listen(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = loopback::Loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) Die("cannot listen");
    return fd;
}

int ConnectFrom(const char* source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback::Loopback(0, source);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    sa = loopback::Loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ReadFull(int fd, char* buf, size_t n, int ms) {
    size_t got = 0;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (got < n && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return got == n;
}

std::string Request(uint16_t port) { return {4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff), 127, 0, 0, 1, 0}; }

// Accepts connections; the first one's reads are stamped. As an upstream
// it first answers each SOCKS4 request with a grant.
class Sink {
public:
    Sink(uint16_t port, bool upstream) : fd_(Listen(port)), upstream_(upstream) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
        for (int c : conns_) ::close(c);
        ::close(fd_);
    }
    std::vector<Clock::time_point> Stamps() {
        std::lock_guard<std::mutex> lock(mu_);
        return stamps_;
    }

private:
    void Run() {
        char buf[65536];
        for (int round = 0; round < 200000 && !stop_; ++round) {
            std::vector<pollfd> ps{{fd_, POLLIN, 0}};
            for (int c : conns_) ps.push_back({c, POLLIN, 0});
            if (::poll(ps.data(), ps.size(), 50) <= 0) continue;
            if (ps[0].revents & POLLIN) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0 && upstream_) {
                    char req[9];
                    const char grant[8] = {0, 90, 0, 0, 0, 0, 0, 0};
                    if (ReadFull(c, req, sizeof req, 2000)) ::send(c, grant, sizeof grant, MSG_NOSIGNAL);
                }
                if (c >= 0) conns_.push_back(c);
            }
            for (size_t i = 1; i < ps.size(); ++i) {
                if (!(ps[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 && i == 1) {
                    std::lock_guard<std::mutex> lock(mu_);
                    stamps_.push_back(Clock::now());
                }
            }
        }
    }
    int fd_;
    bool upstream_;
    std::vector<int> conns_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Clock::time_point> stamps_;
    std::thread thread_;
};

pid_t StartProxy(const std::string& exe, const std::vector<std::string>& switches) {
    std::vector<std::string> argv{exe, "-NOGUI", "-P" + std::to_string(kProxyPort), "-GO"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), environ) != 0) Die("cannot start " + exe);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// A connection through the proxy to the sink, granted (true) within ms.
int Through(const char* source, int ms) {
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) {
        fd = ConnectFrom(source, kProxyPort);
        if (fd < 0) std::this_thread::sleep_for(50ms);
    }
    if (fd < 0) Die("the proxy does not listen");
    std::string req = Request(kSinkPort);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char reply[8];
    if (!ReadFull(fd, reply, sizeof reply, ms) || reply[1] != 90) Die("not granted");
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) Die("usage: lookup_stall <vantrelo> [hosts|upstream]");
    char* full = ::realpath(argv[1], nullptr);
    if (!full) Die(std::string("no program ") + argv[1]);
    std::string exe = full;
    std::free(full);
    std::string mode = argc > 2 ? argv[2] : "hosts";
    std::string why;
    if (!vtest::TestDns::EnterOwnResolver(&why)) Die(why);
    vtest::TestDns dns;
    if (!dns.Ok()) Die("cannot start the test name server");
    std::signal(SIGPIPE, SIG_IGN);

    char dir[] = "/tmp/lookup-stall-XXXXXX";
    if (!::mkdtemp(dir) || ::chdir(dir) != 0) Die("no working directory");
    std::vector<std::string> switches;
    bool upstream = mode == "upstream";
    if (upstream) {
        dns.Add("upstream.test", "127.0.0.1", 2000ms, 1);
        switches = {"-RHupstream.test", std::to_string(kSinkPort)};
    } else {
        dns.AddReverse("127.0.0.9", "localhost", 2000ms);
        std::ofstream("ok_hosts.txt") << "localhost\r\n";
        switches = {"-RES"};
    }
    Sink sink(kSinkPort, upstream);
    pid_t proxy = StartProxy(exe, switches);

    int stream = Through("127.0.0.1", 5000);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        char chunk[1024] = {};
        for (int i = 0; i < 20000 && !stop; ++i) {
            if (::send(stream, chunk, sizeof chunk, MSG_NOSIGNAL) < 0) break;
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    auto slowFrom = Clock::now();
    int slow = Through(upstream ? "127.0.0.1" : "127.0.0.9", 15000);
    auto slowServed = Clock::now();
    std::this_thread::sleep_for(500ms);
    stop = true;
    sender.join();

    Clock::duration gap{};
    auto stamps = sink.Stamps();
    for (size_t i = 1; i < stamps.size(); ++i)
        if (stamps[i] > slowFrom - 250ms && stamps[i - 1] < slowServed + 250ms) gap = std::max(gap, stamps[i] - stamps[i - 1]);
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::printf("%s: largest gap in the stream %lld ms; the slow client was served after %lld ms (%zu reads)\n",
                mode.c_str(), static_cast<long long>(ms(gap)), static_cast<long long>(ms(slowServed - slowFrom)),
                stamps.size());
    ::close(slow);
    ::close(stream);
    ::kill(proxy, SIGTERM);
    int st = 0;
    ::waitpid(proxy, &st, 0);
    ::unlink("ok_hosts.txt");
    ::chdir("/");
    ::rmdir(dir);
    return 0;
}
