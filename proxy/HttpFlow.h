#pragma once
// What a relay socket keeps while it speaks HTTP: a client's request being
// read and then its body's framing, an outbound socket's response head.

#include "proxy/HttpBody.h"
#include "proxy/HttpHead.h"
#include "proxy/RelaySockets.h"

#include <string>

namespace proxy {

struct THttpFlow {
    enum class TMode : uint8_t {
        Intake,    // the request's head is being read
        Connect,   // CONNECT: the tunnel waits for its destination
        Forward,   // a forwarded request: its body is followed to its end
        Response,  // an outbound socket: the response's head is being read
        Discard,   // an outbound socket whose response became the proxy's 502
    };
    TMode mode = TMode::Intake;
    http::THeadParser head;
    http::TBodyFramer body;
    // Forward: the request in origin form, for the destination once it is up.
    std::string forwardHead;
    // With -AUTH: the credentials are with the login pool, or have passed.
    bool checking = false;
    bool loggedIn = false;
};

// A client socket that came in speaking HTTP and has not yet become a
// plain tunnel.
inline bool IsHttp(const MyBufferedSocket* s) {
    auto* c = dynamic_cast<const MySBufferedSocket*>(s);
    return c && c->Http;
}

}  // namespace proxy
