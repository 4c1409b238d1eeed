#pragma once
// SOCKS4 CONNECT as the one upstream speaks it, for a hop of a chain: an
// IPv4 address, or with SOCKS4a a name for the upstream to resolve. The
// user id carries the hop's user, if any.

#include "socks/Handshake.h"

namespace socks {

class TSocks4Handshake : public THandshake {
public:
    // passName: a target given by name goes as SOCKS4a.
    TSocks4Handshake(std::string user, TTarget target, bool passName);
    TFeed Begin() override;
    TFeed Feed(const uint8_t* data, size_t n) override;

private:
    std::string user_;
    TTarget target_;
    bool passName_;
};

}  // namespace socks
