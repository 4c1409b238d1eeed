// Which intake a client gets, by its first byte and the switches. A new
// protocol is one intake class and one row here; rows are asked in order,
// and the last takes whatever no other claims.
#include "proxy/intake/HttpIntake.h"
#include "proxy/intake/Socks4Intake.h"
#include "proxy/intake/Socks5Intake.h"
#include "proxy/intake/Socks5.h"

#include <iterator>

namespace proxy::intake {

namespace {

struct TKind {
    bool (*claims)(uint8_t first, const TSettings& s);
    std::unique_ptr<TIntake> (*make)(const TSettings& s);
};

template <class T>
std::unique_ptr<TIntake> Make(const TSettings& s) {
    return std::make_unique<T>(s);
}

// Every HTTP method begins with a letter, and an empty line may come ahead
// of it (RFC 9112, 2.2); SOCKS begins with its version.
bool ClaimsHttp(uint8_t first, const TSettings& s) {
    const uint8_t c = first | 0x20;
    return s.http && ((c >= 'a' && c <= 'z') || first == '\r' || first == '\n');
}

bool ClaimsSocks5(uint8_t first, const TSettings& s) { return s.socks5 && first == socks5::kVersion; }

// Version 4 (CONNECT, 4a, BIND), and the refusal of anything else.
bool ClaimsRest(uint8_t, const TSettings&) { return true; }

constexpr TKind kKinds[] = {
    {ClaimsHttp, Make<THttpIntake>},
    {ClaimsSocks5, Make<TSocks5Intake>},
    {ClaimsRest, Make<TSocks4Intake>},
};

}  // namespace

std::unique_ptr<TIntake> Choose(uint8_t first, const TSettings& settings) {
    for (const TKind& k : kKinds)
        if (k.claims(first, settings)) return k.make(settings);
    return nullptr;
}

}  // namespace proxy::intake
