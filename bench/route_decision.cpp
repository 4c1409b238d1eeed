// The route decision with 10 000 rules, half CIDR blocks and half domains:
// the time of one decision, over requests that hit a block, hit a domain
// or a subdomain, and miss everything (the last, catch-all rule).
//
//   build/release/bench/route_decision [rules=10000] [rounds=2000000]
#include "proxy/route/Rules.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const long rounds = argc > 2 ? std::atol(argv[2]) : 2000000;
    std::string text = "upstream up socks5://127.0.0.1:1080\n";
    // Blocks of every length from /8 to /32 and domains two and three
    // labels deep, all distinct.
    for (int i = 0; i < count / 2; ++i) {
        const int bits = 8 + i % 25;
        const unsigned a = 0x0a000000u + static_cast<unsigned>(i) * 2654435761u % 0x00ffffffu;
        text += "route " + std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" + std::to_string(bits) +
                (i % 2 ? " via up\n" : " block\n");
    }
    for (int i = 0; i < count / 2; ++i)
        text += "route " + std::string(i % 3 == 0 ? "=" : "") + "host" + std::to_string(i) + ".zone" +
                std::to_string(i % 97) + ".example port 1-60000 via up\n";
    text += "route any direct\n";
    const auto t0 = std::chrono::steady_clock::now();
    const route::TRules rules = route::TRules::Parse(text, "bench");
    const double loadMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    std::vector<net::TIpAddress> addresses;
    for (int i = 0; i < 64; ++i) {
        net::TIpAddress a;
        const unsigned v = 0x0a000000u + static_cast<unsigned>(i * 7919) * 2654435761u % 0x00ffffffu;
        a.bytes = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                   static_cast<uint8_t>(v)};
        addresses.push_back(a);
    }
    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i) {
        const int k = (i * 131) % (count / 2);
        names.push_back((i % 2 ? "www." : "") + std::string("host") + std::to_string(k) + ".zone" +
                        std::to_string(k % 97) + ".example");
        if (i % 8 == 0) names.back() = "nowhere" + std::to_string(i) + ".test";
    }
    net::TIpAddress client;
    client.bytes = {127, 0, 0, 1};
    uint64_t sum = 0;
    auto run = [&](bool byName) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < rounds; ++i) {
            route::TRequest q;
            if (byName) q.host = names[static_cast<size_t>(i) & 63];
            else q.address = &addresses[static_cast<size_t>(i) & 63];
            q.port = 443;
            q.client = &client;
            sum += rules.Decide(q);
        }
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
               static_cast<double>(rounds);
    };
    const double byAddress = run(false), byName = run(true);
    std::printf("rules: %zu (%d blocks, %d domains), parsed and indexed in %.1f ms\n", rules.RuleCount(), count / 2,
                count / 2, loadMs);
    std::printf("decision by address: %.0f ns\n", byAddress);
    std::printf("decision by name:    %.0f ns\n", byName);
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sum));
    return 0;
}
