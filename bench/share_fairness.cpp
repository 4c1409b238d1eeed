// Four streams down from one client address whose rules give it a shared
// rate (limit client 127.0.0.1/32 down=4M), on the main loop and on worker
// threads: each stream's rate and the total, in one run:
//
//   build/release/bench/share_fairness build/release/vantrelo [seconds=6]
//
// Each stream asks the source for more than it can get in the time and is
// read for that long; the rates count what arrived.
#include "RelayLoad.h"
#include "RelayPeers.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace bench;
using namespace std::chrono_literals;

namespace {

Fd Socks4To(uint16_t proxy, uint16_t dest) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(proxy);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    const uint8_t req[9] = {4, 1, static_cast<uint8_t>(dest >> 8), static_cast<uint8_t>(dest), 127, 0, 0, 1, 0};
    uint8_t rep[8];
    if (!SendAll(s.Get(), req, sizeof req) || !RecvAll(s.Get(), rep, sizeof rep) || rep[1] != 0x5A) return Fd();
    return s;
}

struct Result {
    double each[4]{};
    double total = 0;
};

Result Run(const std::string& exe, const std::vector<std::string>& switches, uint16_t source, double seconds) {
    Vantrelo v(exe, switches, -1);
    Fd s[4];
    for (auto& f : s) {
        f = Socks4To(v.Port(), source);
        if (!f) Die("a stream could not be opened");
        const uint64_t n = 1ull << 40;  // more than any run takes
        SendAll(f.Get(), &n, sizeof n);
        timeval tv{0, 200000};
        ::setsockopt(f.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    std::atomic<bool> stop{false};
    uint64_t got[4]{};
    std::vector<std::thread> readers;
    const auto t0 = Clock::now();
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&, i] {
            std::vector<char> buf(64 * 1024);
            while (!stop.load()) {
                const ssize_t r = ::recv(s[i].Get(), buf.data(), buf.size(), 0);
                if (r > 0) got[i] += static_cast<uint64_t>(r);
                else if (r == 0) break;
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));  // the measured span
    stop = true;
    const double span = Secs(Clock::now() - t0);
    for (auto& t : readers) t.join();
    Result r;
    for (int i = 0; i < 4; ++i) {
        r.each[i] = static_cast<double>(got[i]) / kMiB / span;
        r.total += r.each[i];
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: share_fairness <vantrelo> [seconds]\n");
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 6;
    StopPeersOnSignals();
    ThreadServer source(Source);
    const std::string rules = "/tmp/share_fairness." + std::to_string(::getpid()) + ".rules";
    std::ofstream(rules) << "limit client 127.0.0.1/32 down=4M\n";
    std::printf("| 4 streams down, limit client down=4M | stream 1 | 2 | 3 | 4 | total |\n|---|---|---|---|---|---|\n");
    const struct {
        const char* name;
        std::vector<std::string> switches;
    } runs[] = {{"main loop", {"-RULES" + rules}}, {"-THREADS4", {"-RULES" + rules, "-THREADS4"}}};
    for (const auto& run : runs) {
        const Result r = Run(argv[1], run.switches, source.Port(), seconds);
        std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f MiB/s |\n", run.name, r.each[0], r.each[1], r.each[2],
                    r.each[3], r.total);
    }
    ::unlink(rules.c_str());
    return 0;
}
