#pragma once
// Whether a relay socket still speaks HTTP: its stage (HttpStage.h) is
// present while a client's tunnel waits or its request's body is followed,
// and while a destination's response head is read.

#include "proxy/http/HttpStage.h"
#include "proxy/relay/RelaySockets.h"

namespace proxy {

// A client socket that came in speaking HTTP and has not yet become a
// plain tunnel.
inline bool IsHttp(const MyBufferedSocket* s) {
    return s && s->Dir.sending && s->Dir.http;
}

}  // namespace proxy
