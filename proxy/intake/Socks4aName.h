#pragma once
// SOCKS4a: a request whose address is 0.0.0.x with x not 0 carries a host
// name after the user id's zero, for the proxy to resolve. A pure reader
// of those bytes, with no sockets in it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace proxy {

// The request's 8 bytes ask for a name (address 0.0.0.x, x not 0).
bool IsSocks4a(const uint8_t* head);

// What follows the 8 bytes: the user id up to its zero (any length, never
// kept), then the name up to its own zero: 1 to 255 bytes.
class Socks4aTail {
public:
    enum class State { More, Done, Bad };
    static constexpr size_t kMaxName = 255;

    // Takes bytes up to the request's end and never beyond it; returns how
    // many it took. Once Done or Bad it takes nothing more.
    size_t Feed(const uint8_t* data, size_t n);
    State Result() const { return state_; }
    const std::string& Name() const { return name_; }

private:
    bool userIdDone_ = false;
    std::string name_;
    State state_ = State::More;
};

}  // namespace proxy
