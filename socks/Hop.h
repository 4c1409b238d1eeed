#pragma once
// One upstream proxy on the way to a destination. A connection through a
// chain connects to the first hop and asks each hop in turn for the next;
// the last one is asked for the destination.

#include <cstdint>
#include <string>

namespace socks {

enum class THopKind : uint8_t {
    Socks4,   // IPv4 only; a name is resolved here
    Socks4a,  // a name goes to the upstream unresolved
    Socks5,   // a name is resolved here, the request carries an address
    Socks5h,  // a name goes to the upstream unresolved
    Http,     // CONNECT host:port, with Basic when a login is given
};

struct THop {
    THopKind kind = THopKind::Socks4;
    std::string host;  // the upstream's own name or address
    std::string port;
    // A login (SOCKS5's user name and password step, HTTP's Basic); none
    // when the user is empty.
    std::string user;
    std::string password;
    // The upstream's name in the rules, for log lines; may be empty.
    std::string name;
};

}  // namespace socks
