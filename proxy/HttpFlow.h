#pragma once
// What a relay socket keeps while it speaks HTTP, once the intake has read
// the request: a client's tunnel or its body's framing, an outbound
// socket's response head.

#include "proxy/HttpBody.h"
#include "proxy/HttpHead.h"
#include "proxy/RelaySockets.h"

#include <string>

namespace proxy {

struct THttpFlow {
    enum class TMode : uint8_t {
        Connect,   // CONNECT: the tunnel waits for its destination
        Forward,   // a forwarded request: its body is followed to its end
        Response,  // an outbound socket: the response's head is being read
        Discard,   // an outbound socket whose response became the proxy's 502
    };
    TMode mode = TMode::Connect;
    http::THeadParser head;
    http::TBodyFramer body;
    // Forward: the request in origin form, for the destination once it is up.
    std::string forwardHead;
};

// A client socket that came in speaking HTTP and has not yet become a
// plain tunnel.
inline bool IsHttp(const MyBufferedSocket* s) {
    auto* c = dynamic_cast<const MySBufferedSocket*>(s);
    return c && c->Http;
}

}  // namespace proxy
