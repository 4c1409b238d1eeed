// The upstream handshakes' reply parsers: a reply fed whole and in random
// pieces gives the same outcome, the same bytes sent (short of a failure)
// and the same bytes taken; a feed never takes more than it is given, and
// a failure always has its text and error number.
#include "fuzz/FuzzInput.h"
#include "socks/Handshake.h"

#include <vector>

namespace {

struct Outcome {
    socks::TStatus status = socks::TStatus::More;
    std::vector<uint8_t> sent;
    size_t taken = 0;
    std::string failure;
    int error = 0;
};

Outcome Exchange(const socks::THop& hop, const socks::TTarget& target, const std::string& reply,
                 const std::vector<size_t>& pieces) {
    auto h = socks::MakeHandshake(hop, target);
    Outcome o;
    socks::TFeed f = h->Begin();
    o.sent = f.send;
    o.status = f.status;
    std::vector<uint8_t> held;
    size_t from = 0;
    for (size_t i = 0; i <= pieces.size() && o.status == socks::TStatus::More; ++i) {
        size_t n = i < pieces.size() ? pieces[i] : reply.size() - from;
        if (n > reply.size() - from) n = reply.size() - from;
        held.insert(held.end(), reply.begin() + static_cast<long>(from), reply.begin() + static_cast<long>(from + n));
        from += n;
        if (held.empty()) continue;
        f = h->Feed(held.data(), held.size());
        VFUZZ_CHECK(f.used <= held.size());
        held.erase(held.begin(), held.begin() + static_cast<long>(f.used));
        o.taken += f.used;
        o.sent.insert(o.sent.end(), f.send.begin(), f.send.end());
        o.status = f.status;
    }
    if (o.status == socks::TStatus::Failed) {
        o.failure = h->FailureText();
        o.error = h->Error();
        VFUZZ_CHECK(!o.failure.empty() && o.error != 0);
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vfuzz::Input in(data, size);
    socks::THop hop;
    hop.kind = static_cast<socks::THopKind>(in.Byte() % 5);
    uint8_t choice = in.Byte();
    if (choice & 1) {
        hop.user = in.Bytes(8);
        hop.password = in.Bytes(8);
    }
    static const char* const hosts[] = {"127.0.0.1", "::1", "example.test", "10.1"};
    socks::TTarget target{hosts[(choice >> 1) % 4], static_cast<uint16_t>(in.Byte() << 8 | in.Byte())};
    std::vector<size_t> pieces(in.Byte() % 16);
    for (size_t& p : pieces) p = in.Byte();
    std::string reply = in.Rest();
    Outcome whole = Exchange(hop, target, reply, {});
    Outcome cut = Exchange(hop, target, reply, pieces);
    VFUZZ_CHECK(whole.status == cut.status);
    // (A failure drops what its feed would have sent: the connection ends.)
    if (whole.status != socks::TStatus::Failed) VFUZZ_CHECK(whole.sent == cut.sent);
    VFUZZ_CHECK(whole.failure == cut.failure && whole.error == cut.error);
    if (whole.status == socks::TStatus::Done) VFUZZ_CHECK(whole.taken == cut.taken);
    VFUZZ_CHECK(whole.taken <= reply.size());
    return 0;
}
