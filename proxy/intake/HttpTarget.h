#pragma once
// The request line of a request made to a proxy, and where it goes: the
// authority form of CONNECT (host:port) and the absolute form of every
// other method (http://host:port/path).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxy::http {

struct TRequestLine {
    std::string method;
    std::string target;
    int minorVersion = 1;  // HTTP/1.x
};
// method SP target SP HTTP/1.x; nothing else.
std::optional<TRequestLine> ParseRequestLine(std::string_view line);

struct TTarget {
    std::string host;       // a name, or an address without brackets
    bool literal = false;   // host is an IPv4 or IPv6 address
    uint16_t port = 0;
    std::string authority;  // host[:port] as a Host field carries it
    std::string path;       // origin form: "/" at least
};
// host:port, the port required; an IPv6 address in brackets.
std::optional<TTarget> ParseAuthority(std::string_view text);
// http://authority[/path][?query], the port 80 unless given. No other
// scheme, no user info, no fragment.
std::optional<TTarget> ParseAbsolute(std::string_view text);

// The destination as the log writes it: host:port, [v6]:port.
std::string HostPort(const TTarget& t);

}  // namespace proxy::http
