#pragma once
// HTTP forwarding on one direction of a pair, once the intake has read the
// request: the stage says what becomes of the bytes that wait in the
// direction's source. A client's side waits for its tunnel, or follows a
// forwarded request's body to its end; the destination's side reads the
// response's head and hands it back rewritten. Bytes in, a step out; the
// relay carries the step out.

#include "proxy/http/HttpBody.h"
#include "proxy/http/HttpMessage.h"
#include "proxy/intake/HttpHead.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace proxy {

// How a forwarded request's connection goes on: whether it stays after the
// response, and for which origin (host:port) it does.
struct THttpPersist {
    http::TKeep keep = http::TKeep::Close;
    bool headRequest = false;  // its response has no body
    std::string origin;
};

class THttpStage {
public:
    // A CONNECT's client side, until the tunnel is up.
    static std::unique_ptr<THttpStage> Tunnel();
    using TPersist = THttpPersist;
    // Requests one client connection carries at most; the last one ends it.
    static constexpr unsigned kMaxRequests = 100;

    // A forwarded request's client side: its head for the destination once
    // it is up, then its body as the framing tells.
    static std::unique_ptr<THttpStage> Forward(std::string head, http::TBodyFramer body, TPersist persist = TPersist());
    // The destination's side of a forwarded request.
    static std::unique_ptr<THttpStage> Response(http::TKeep keep = http::TKeep::Close, bool headRequest = false);

    bool IsTunnel() const { return mode_ == TMode::Tunnel; }
    bool IsForward() const { return mode_ == TMode::Forward; }
    // The client's side: what its current request's response may do.
    http::TKeep Keep() const { return persist_.keep; }
    bool HeadRequest() const { return persist_.headRequest; }
    // The client's side: its request is whole and its connection stays.
    bool WaitsForResponse() const {
        return mode_ == TMode::Forward && persist_.keep != http::TKeep::Close && forwardHead_.empty() &&
               body_.Result() == http::TBodyFramer::State::Done;
    }
    // The client's side: its request's body has more to come.
    bool BodyFollows() const {
        return mode_ == TMode::Forward && forwardHead_.empty() && body_.Result() == http::TBodyFramer::State::More;
    }
    // The client's side, once the response is whole: the next request is read.
    void NextRequest();
    // Between requests: the next one's head is not whole yet.
    bool WaitsForNext() const { return mode_ == TMode::Next; }
    unsigned Served() const { return served_; }
    // How origins compare: the host without case, and the port.
    static std::string OriginOf(const std::string& host, uint16_t port);
    // The forwarded head, once: it goes to the destination when it is up.
    std::string TakeForwardHead();

    struct TStep {
        enum class TAction : uint8_t {
            Pass,        // pass `pass` bytes on as they are
            Drop,        // take `drop` bytes, pass nothing; look again
            Head,        // take `drop`, write `text` to the sink; look again
            Reset,       // drop what waits; the pair ends with resets
            BadGateway,  // drop what waits; `text` to the sink, and the direction closes
            Hold,        // take nothing: it waits for the response before it
            Complete,    // pass `pass` bytes on; the response is whole, the client's connection stays
            Request,     // take `drop`, write `text` (the next request's head) to the sink
            Elsewhere,   // the next request is for another origin: the connection ends
            Answer,      // drop what waits; `text` back to the client, and the connection ends
        };
        TAction action = TAction::Pass;
        size_t drop = 0;
        size_t pass = 0;
        std::string text;
        // Head: the stage is over, the rest passes as it is.
        bool done = false;
        // Head, Complete: the response is whole once this is written.
        bool whole = false;
        bool operator==(const TStep&) const = default;
    };
    // avail bytes wait at p; room: as many as may pass now.
    TStep Step(const uint8_t* p, size_t avail, size_t room);

private:
    enum class TMode : uint8_t { Tunnel, Forward, Next, Response, Body, Idle, Discard };
    explicit THttpStage(TMode m) : mode_(m) {}
    TStep StepNext(const uint8_t* p, size_t avail);
    TStep StepResponse(const uint8_t* p, size_t avail);

    TMode mode_;
    TPersist persist_;
    unsigned served_ = 1;
    http::THeadParser head_;
    http::TBodyFramer body_;
    std::string forwardHead_;
};

}  // namespace proxy
