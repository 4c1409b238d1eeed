#pragma once
// The request a client opens with, as bytes in and a decision out.

#include <cstdint>
#include <string>

namespace proxy {

struct TRequest {
    enum class TKind { Incomplete, Refused, Connect };
    TKind kind = TKind::Incomplete;
    uint32_t consumed = 0;  // bytes of the request taken
    std::string port;       // decimal text
    std::string address;    // dotted decimal text
    uint8_t portAndAddr[6]{};  // as they came, for the refusal's reply
};

// Looks at what waits: too little is Incomplete; a version or command
// other than SOCKS4 CONNECT is Refused. The user id is not part of it.
TRequest ParseRequest(const uint8_t* data, uint32_t n);

}  // namespace proxy
