// How long a stream through the real proxy stands still while many SOCKS5
// clients log in at once (yescrypt hashes, as mkpasswd makes them), and how
// long a failed login takes for a known name and for an unknown one:
//
//   build/release/bench/login_stall build/release/vantrelo [clients=60] [rounds=40]
//
// A stream's client logs in first and sends 64 bytes every millisecond to a
// sink that stamps each read; then `clients` clients log in together. Prints
// the largest gap between two reads of the stream while they log in (and in
// a quiet second before, for comparison), how long the logins took, and the
// median and mean time of a wrong password for a known name and of an
// unknown name, `rounds` each, alternating. Every loop is bounded in count
// and time; all traffic stays on loopback.

#include "loopback/Addr.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <crypt.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "login_stall: %s\n", what.c_str());
    std::exit(1);
}

int Listen(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback::Loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) Die("cannot listen");
    port = loopback::LocalPort(fd);
    return fd;
}

int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback::Loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ReadFull(int fd, char* buf, size_t n, std::chrono::milliseconds within) {
    size_t got = 0;
    auto end = Clock::now() + within;
    while (got < n && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return got == n;
}

std::string Login(const std::string& user, const std::string& password) {
    std::string s = {5, 1, 2, 1, static_cast<char>(user.size())};
    s += user;
    s.push_back(static_cast<char>(password.size()));
    return s + password;
}

// Sends the greeting and login; the login's answer byte, or -1.
int LogIn(int fd, const std::string& user, const std::string& password) {
    std::string bytes = Login(user, password);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return -1;
    char reply[4];
    if (!ReadFull(fd, reply, sizeof reply, 30s)) return -1;
    return reply[3];
}

// Accepts one connection and stamps each of its reads.
class Sink {
public:
    Sink() : fd_(Listen(port_)) { thread_ = std::thread([this] { Run(); }); }
    ~Sink() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t Port() const { return port_; }
    std::vector<Clock::time_point> Stamps() {
        std::lock_guard<std::mutex> lock(mu_);
        return stamps_;
    }

private:
    void Run() {
        int c = -1;
        char buf[65536];
        for (int round = 0; round < 2000000 && !stop_; ++round) {
            pollfd p{c < 0 ? fd_ : c, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if (c < 0) {
                c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mu_);
            stamps_.push_back(Clock::now());
        }
        if (c >= 0) ::close(c);
    }
    uint16_t port_ = 0;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<Clock::time_point> stamps_;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double LargestGap(const std::vector<Clock::time_point>& stamps, Clock::time_point from, Clock::time_point to) {
    Clock::duration most{};
    for (size_t i = 1; i < stamps.size(); ++i)
        if (stamps[i] >= from && stamps[i - 1] <= to) most = std::max(most, stamps[i] - stamps[i - 1]);
    return Ms(most);
}

std::string Yescrypt(const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) Die("no yescrypt salt");
    crypt_data data{};
    const char* out = crypt_r(password.c_str(), setting, &data);
    if (!out || out[0] == '*') Die("no yescrypt");
    return out;
}

struct Times {
    double median, mean;
};
Times Summary(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    return {v[v.size() / 2], sum / static_cast<double>(v.size())};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) Die("usage: login_stall <vantrelo> [clients=60] [rounds=40]");
    const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 40;
    std::signal(SIGPIPE, SIG_IGN);

    char dir[] = "/tmp/login-stall-XXXXXX";
    if (!::mkdtemp(dir)) Die("no temporary directory");
    const std::string users = std::string(dir) + "/users";
    {
        std::ofstream f(users);
        for (int i = 0; i < 10; ++i) f << "user" << i << ":" << Yescrypt("secret" + std::to_string(i)) << "\n";
    }
    std::printf("users: 10 yescrypt hashes (%s)\n", users.c_str());

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) Die("no pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string authArg = "-AUTH" + users;
    std::vector<char*> args = {argv[1], const_cast<char*>("-NOGUI"), const_cast<char*>("-P0"),
                               const_cast<char*>("-GO"), const_cast<char*>("-SOCKS5"), authArg.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[1], &fa, nullptr, args.data(), environ) != 0) Die("cannot start the proxy");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    uint16_t port = 0;
    {
        std::string text;
        const std::string prefix = " Listening on port: ";
        auto end = Clock::now() + 30s;
        char buf[512];
        while (port == 0 && Clock::now() < end) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            size_t at = text.find(prefix);
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                port = static_cast<uint16_t>(std::atoi(text.c_str() + at + prefix.size()));
        }
    }
    if (port == 0) Die("the proxy did not listen");
    // Its status lines are read on, so a full pipe never holds the proxy up.
    std::thread drain([fd = out[0]] {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    });

    Sink sink;
    int stream = Connect(port);
    if (stream < 0 || LogIn(stream, "user0", "secret0") != 0) Die("the stream's login failed");
    const std::string req = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(sink.Port() >> 8),
                             static_cast<char>(sink.Port() & 0xff)};
    ::send(stream, req.data(), req.size(), MSG_NOSIGNAL);
    char reply[10];
    if (!ReadFull(stream, reply, sizeof reply, 10s) || reply[1] != 0) Die("the stream's request failed");
    // Each chunk goes at once: the gaps measured are the proxy's, not Nagle's.
    int one = 1;
    ::setsockopt(stream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::atomic<bool> streaming{true};
    std::thread sender([&] {
        const char chunk[64] = {};
        for (int i = 0; i < 120000 && streaming; ++i) {
            ::send(stream, chunk, sizeof chunk, MSG_NOSIGNAL);
            std::this_thread::sleep_for(1ms);
        }
    });

    // A quiet second, then every client logs in at once.
    std::this_thread::sleep_for(1s);
    const Clock::time_point quietFrom = Clock::now() - 1s, start = Clock::now();
    std::atomic<int> ok{0};
    std::vector<std::thread> loggers;
    for (int i = 0; i < clients; ++i)
        loggers.emplace_back([&, i] {
            int fd = Connect(port);
            int u = i % 10;
            if (fd >= 0 && LogIn(fd, "user" + std::to_string(u), "secret" + std::to_string(u)) == 0) ++ok;
            if (fd >= 0) ::close(fd);
        });
    for (auto& t : loggers) t.join();
    const Clock::time_point end = Clock::now();
    std::this_thread::sleep_for(100ms);
    streaming = false;
    sender.join();
    auto stamps = sink.Stamps();
    std::printf("quiet second: largest gap of the stream %.2f ms\n", LargestGap(stamps, quietFrom, start));
    std::printf("%d clients logging in: %d logged in within %.0f ms (%.1f logins/s); largest gap of the stream %.2f ms\n",
                clients, ok.load(), Ms(end - start), ok.load() * 1000.0 / Ms(end - start),
                LargestGap(stamps, start, end));

    // Failed logins, one at a time: a wrong password for a known name, and
    // an unknown name.
    std::vector<double> known, unknown;
    for (int r = 0; r < rounds; ++r) {
        for (int kind = 0; kind < 2; ++kind) {
            int fd = Connect(port);
            if (fd < 0) Die("cannot connect");
            auto t0 = Clock::now();
            int answer = LogIn(fd, kind == 0 ? "user3" : "nobody" + std::to_string(r), "wrong password");
            double ms = Ms(Clock::now() - t0);
            ::close(fd);
            if (answer != 1) Die("a wrong login was not refused");
            (kind == 0 ? known : unknown).push_back(ms);
        }
    }
    Times k = Summary(known), u = Summary(unknown);
    std::printf("wrong password, known name: median %.2f ms, mean %.2f ms (%d rounds)\n", k.median, k.mean, rounds);
    std::printf("unknown name:               median %.2f ms, mean %.2f ms (%d rounds)\n", u.median, u.mean, rounds);
    std::printf("unknown against known: median %+.1f %%, mean %+.1f %%\n", (u.median / k.median - 1) * 100,
                (u.mean / k.mean - 1) * 100);

    ::close(stream);
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    drain.join();  // the proxy has gone: the pipe is at its end
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return 0;
}
