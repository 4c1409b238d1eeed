#pragma once
// One upstream's handshake as bytes in and bytes out, no sockets: Begin
// gives the first bytes to send, Feed looks at what has arrived and takes
// only its own reply, so bytes behind it stay for whoever reads next.

#include "socks/Hop.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace socks {

// Where a hop is asked to connect: the next hop, or the destination. The
// host is a name or an address literal (IPv6 without brackets).
struct TTarget {
    std::string host;
    uint16_t port = 0;
};

enum class TStatus : uint8_t { More, Done, Failed };

struct TFeed {
    TStatus status = TStatus::More;
    size_t used = 0;            // bytes of the input taken
    std::vector<uint8_t> send;  // bytes to write now
};

class THandshake {
public:
    virtual ~THandshake() = default;
    virtual TFeed Begin() = 0;
    // data holds everything not yet taken, from the front; called again
    // as more arrives until it reports Done or Failed.
    virtual TFeed Feed(const uint8_t* data, size_t n) = 0;
    // After Failed: a short text for the log, and a socket error number
    // for the owner to refuse its own client with.
    const std::string& FailureText() const { return failureText_; }
    int Error() const { return error_; }

protected:
    TFeed Failed(std::string text, int error);

private:
    std::string failureText_;
    int error_ = 0;
};

// The handshake of hop's kind asking it for target. A target given by name
// to a kind that resolves here (SOCKS4, SOCKS5) must be an address already.
std::unique_ptr<THandshake> MakeHandshake(const THop& hop, const TTarget& target);
// The kinds that pass a name on unresolved.
bool PassesNames(THopKind kind);
// "socks5", "http", ... for log lines.
const char* KindName(THopKind kind);

}  // namespace socks
