#pragma once
// HTTP forwarding on one direction of a pair, once the intake has read the
// request: the stage says what becomes of the bytes that wait in the
// direction's source. A client's side waits for its tunnel, or follows a
// forwarded request's body to its end; the destination's side reads the
// response's head and hands it back rewritten. Bytes in, a step out; the
// relay carries the step out.

#include "proxy/http/HttpBody.h"
#include "proxy/intake/HttpHead.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace proxy {

class THttpStage {
public:
    // A CONNECT's client side, until the tunnel is up.
    static std::unique_ptr<THttpStage> Tunnel();
    // A forwarded request's client side: its head for the destination once
    // it is up, then its body as the framing tells.
    static std::unique_ptr<THttpStage> Forward(std::string head, http::TBodyFramer body);
    // The destination's side of a forwarded request.
    static std::unique_ptr<THttpStage> Response();

    bool IsTunnel() const { return mode_ == TMode::Tunnel; }
    bool IsForward() const { return mode_ == TMode::Forward; }
    // The forwarded head, once: it goes to the destination when it is up.
    std::string TakeForwardHead();

    struct TStep {
        enum class TAction : uint8_t {
            Pass,        // pass `pass` bytes on as they are
            Drop,        // take `drop` bytes, pass nothing; look again
            Head,        // take `drop`, write `text` to the sink; look again
            Reset,       // drop what waits; the pair ends with resets
            BadGateway,  // drop what waits; `text` to the sink, and the direction closes
        };
        TAction action = TAction::Pass;
        size_t drop = 0;
        size_t pass = 0;
        std::string text;
        // Head: the stage is over, the rest passes as it is.
        bool done = false;
        bool operator==(const TStep&) const = default;
    };
    // avail bytes wait at p; room: as many as may pass now.
    TStep Step(const uint8_t* p, size_t avail, size_t room);

private:
    enum class TMode : uint8_t { Tunnel, Forward, Response, Discard };
    explicit THttpStage(TMode m) : mode_(m) {}

    TMode mode_;
    http::THeadParser head_;
    http::TBodyFramer body_;
    std::string forwardHead_;
};

}  // namespace proxy
