// One stream through a socks5:// upstream and through an http:// upstream
// of the program's rules, against the same stream straight through
// microsocks and tinyproxy, in one run:
//
//   build/release/bench/upstream_stream build/release/vantrelo [MiB=512]
//
// The client speaks SOCKS4 to Vantrelo, which goes on through microsocks
// (SOCKS5) or tinyproxy (CONNECT); the sink on 127.0.0.1 takes the bytes.
#include "RelayLoad.h"
#include "RelayPeers.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace bench;
using namespace std::chrono_literals;

namespace {

Fd ConnectTo(uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    return s;
}

bool Listening(uint16_t port) { return static_cast<bool>(ConnectTo(port)); }

// A peer of its own port, stopped by its id.
struct Peer {
    Peer(std::vector<std::string> argv, uint16_t port) : port(port) {
        out = "/tmp/upstream_stream." + std::to_string(::getpid()) + "." + std::to_string(port) + ".out";
        pid = Spawn(argv, out, -1);
        const auto until = Clock::now() + 5s;
        while (!Listening(port) && Clock::now() < until) std::this_thread::sleep_for(10ms);  // bounded
        if (!Listening(port)) Die(argv[0] + " did not listen: " + ReadFile(out));
    }
    ~Peer() {
        ::kill(pid, SIGTERM);
        if (!WaitPid(pid, 10s)) {
            ::kill(pid, SIGKILL);
            WaitPid(pid, 10s);
        }
        ::unlink(out.c_str());
    }
    pid_t pid = -1;
    uint16_t port;
    std::string out;
};

uint16_t PortOf(int i) { return static_cast<uint16_t>(21000 + (::getpid() * 13 + i * 101) % 9000); }

enum class Via { Socks4, Socks5, Http };

Fd Open(Via via, uint16_t proxy, uint16_t dest) {
    Fd s = ConnectTo(proxy);
    if (!s) return s;
    if (via == Via::Socks4) {
        const uint8_t req[9] = {4, 1, static_cast<uint8_t>(dest >> 8), static_cast<uint8_t>(dest), 127, 0, 0, 1, 0};
        uint8_t rep[8];
        if (!SendAll(s.Get(), req, sizeof req) || !RecvAll(s.Get(), rep, sizeof rep) || rep[1] != 0x5A) return Fd();
    } else if (via == Via::Socks5) {
        const uint8_t hello[3] = {5, 1, 0};
        uint8_t choice[2];
        if (!SendAll(s.Get(), hello, 3) || !RecvAll(s.Get(), choice, 2) || choice[1] != 0) return Fd();
        const uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(dest >> 8), static_cast<uint8_t>(dest)};
        uint8_t rep[10];
        if (!SendAll(s.Get(), req, 10) || !RecvAll(s.Get(), rep, 10) || rep[1] != 0) return Fd();
    } else {
        const std::string req = "CONNECT 127.0.0.1:" + std::to_string(dest) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (!SendAll(s.Get(), req.data(), req.size())) return Fd();
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
            if (!RecvAll(s.Get(), &c, 1)) return Fd();
            head += c;
        }
        if (head.find(" 200") == std::string::npos) return Fd();
    }
    return s;
}

// MiB/s of n bytes up to the sink, until it acknowledged them; 0 when the
// pair could not be opened.
double Stream(Via via, uint16_t proxy, uint16_t sink, uint64_t n) {
    Fd s = Open(via, proxy, sink);
    if (!s) return 0;
    std::vector<char> buf(256 * 1024, 'u');
    const auto t0 = Clock::now();
    if (!SendAll(s.Get(), &n, sizeof n)) return 0;
    for (uint64_t left = n; left > 0;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (!SendAll(s.Get(), buf.data(), k)) return 0;
        left -= k;
    }
    char ack;
    if (!RecvAll(s.Get(), &ack, 1)) return 0;
    return static_cast<double>(n) / kMiB / Secs(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: upstream_stream <vantrelo> [MiB]\n");
        return 2;
    }
    const uint64_t n = static_cast<uint64_t>(argc > 2 ? std::atol(argv[2]) : 512) << 20;
    StopPeersOnSignals();
    ThreadServer sink(Sink);
    Peer micro({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(PortOf(0))}, PortOf(0));
    const std::string conf = "/tmp/upstream_stream." + std::to_string(::getpid()) + ".tinyproxy.conf";
    std::ofstream(conf) << "Port " << PortOf(1) << "\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 16\n"
                        << "LogLevel Critical\nTimeout 60\n";
    Peer tiny({"/usr/bin/tinyproxy", "-d", "-c", conf}, PortOf(1));
    const std::string rules = "/tmp/upstream_stream." + std::to_string(::getpid()) + ".rules";
    std::ofstream(rules) << "upstream m socks5://127.0.0.1:" << PortOf(0) << "\nupstream t http://127.0.0.1:"
                         << PortOf(1) << "\n";
    std::ofstream(rules + "5") << "upstream m socks5://127.0.0.1:" << PortOf(0) << "\nroute any via m\n";
    std::ofstream(rules + "h") << "upstream t http://127.0.0.1:" << PortOf(1) << "\nroute any via t\n";
    Vantrelo through5(argv[1], {"-RULES" + rules + "5"}, -1);
    Vantrelo throughHttp(argv[1], {"-RULES" + rules + "h"}, -1);
    const double direct5 = Stream(Via::Socks5, micro.port, sink.Port(), n);
    const double via5 = Stream(Via::Socks4, through5.Port(), sink.Port(), n);
    const double directHttp = Stream(Via::Http, tiny.port, sink.Port(), n);
    const double viaHttp = Stream(Via::Socks4, throughHttp.Port(), sink.Port(), n);
    ::unlink(conf.c_str());
    ::unlink(rules.c_str());
    ::unlink((rules + "5").c_str());
    ::unlink((rules + "h").c_str());
    auto cell = [](double v) { return v > 0 ? std::to_string(static_cast<long>(v)) + " MiB/s" : std::string("failed"); };
    std::printf("| one stream of %llu MiB up | straight | through Vantrelo's upstream |\n|---|---|---|\n",
                static_cast<unsigned long long>(n >> 20));
    std::printf("| microsocks, socks5:// | %s | %s |\n", cell(direct5).c_str(), cell(via5).c_str());
    std::printf("| tinyproxy, http:// | %s | %s |\n", cell(directHttp).c_str(), cell(viaHttp).c_str());
    return 0;
}
