// The intakes through their own interface, without sockets: the switches,
// a client's bytes and a way of cutting them into pieces come from the
// input. Checked on every run: no decision takes more than the buffer
// holds, and what is taken and what stays add up to what came; the pieces
// never change what is decided, nor how much is taken (but for the two
// rules where they must: a SOCKS4 user id as far as it came with the
// request, and how far an HTTP head over the bounds was read before its
// 431); a final decision takes nothing after it.
#include "FuzzInput.h"

#include "../proxy/IntakeHarness.h"

#include <algorithm>

namespace {

using namespace intaketest;
using proxy::intake::TProtocol;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vfuzz::Input in(data, size);
    const uint8_t flags = in.Byte();
    proxy::intake::TSettings settings;
    settings.socks5 = flags & 1;
    settings.socks4a = flags & 2;
    settings.http = flags & 4;
    settings.bind = flags & 8;
    settings.udp = flags & 16;
    settings.logins = flags & 32;
    const bool chained = flags & 64;
    if (chained) settings.upstream = [] { return true; };
    const bool loginOk = flags & 128;
    const std::string cutBytes = in.Bytes(16);
    const std::string bytes = in.Rest();
    if (bytes.empty()) return 0;
    std::vector<size_t> cuts;
    for (unsigned char c : cutBytes)
        if (bytes.size() > 1) cuts.push_back(1 + c % (bytes.size() - 1));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    auto whole = proxy::intake::Choose(static_cast<uint8_t>(bytes[0]), settings);
    auto split = proxy::intake::Choose(static_cast<uint8_t>(bytes[0]), settings);
    VFUZZ_CHECK(whole && split && whole->Protocol() == split->Protocol());
    const TRun w = Whole(*whole, bytes, loginOk);
    const TRun r = Drive(*split, bytes, cuts, loginOk);
    for (const TRun* run : {&w, &r}) {
        VFUZZ_CHECK(!run->overTaken);
        VFUZZ_CHECK(run->taken + run->left.size() == bytes.size());
        VFUZZ_CHECK(bytes.compare(run->taken, std::string::npos, run->left) == 0);
    }
    VFUZZ_CHECK(r.steps == w.steps);
    const TDecision* last = w.steps.empty() ? nullptr : &w.steps.back();
    const bool userId = whole->Protocol() == TProtocol::Socks4 && last && last->action == TAction::Connect &&
                        !last->byName;
    const bool overBounds = whole->Protocol() == TProtocol::Http && last && last->action == TAction::Refuse &&
                            last->reply.size() > 12 && std::equal(last->reply.begin(), last->reply.begin() + 12,
                                                                  "HTTP/1.1 431");
    if (userId) {
        // The request's 8 bytes and the user id's first byte at least; the
        // rest of it as far as it came.
        VFUZZ_CHECK(r.taken <= w.taken && r.taken >= 9);
    } else if (!overBounds) {
        VFUZZ_CHECK(r.taken == w.taken);
    }
    if (last && (last->action == TAction::Connect || last->action == TAction::Bind ||
                 last->action == TAction::Associate)) {
        VFUZZ_CHECK(whole->Decided() && split->Decided());
        const TDecision after = whole->Take(reinterpret_cast<const uint8_t*>(w.left.data()), w.left.size());
        VFUZZ_CHECK(after.action == TAction::More && after.taken == 0);
    }
    return 0;
}
