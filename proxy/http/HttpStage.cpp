#include "proxy/http/HttpStage.h"

#include "proxy/http/HttpMessage.h"

namespace proxy {

namespace {

using TStep = THttpStage::TStep;
using TAction = TStep::TAction;

TStep Drop(size_t n) {
    TStep s;
    s.action = TAction::Drop;
    s.drop = n;
    return s;
}

// Why a response head cannot go to the client, or nothing when it can.
std::string_view ResponseFault(const http::THeadParser& head, int status) {
    if (head.Result() == http::THeadParser::State::TooLarge) return http::kResponseTooLarge;
    if (status == 0 || http::ConnectionNamesEndToEnd(head.Headers())) return http::kBadResponse;
    // Upgrade never goes on, so the client asked for no other protocol.
    if (status == 101) return http::kUnaskedUpgrade;
    return {};
}

}  // namespace

std::unique_ptr<THttpStage> THttpStage::Tunnel() { return std::unique_ptr<THttpStage>(new THttpStage(TMode::Tunnel)); }

std::unique_ptr<THttpStage> THttpStage::Forward(std::string head, http::TBodyFramer body) {
    auto s = std::unique_ptr<THttpStage>(new THttpStage(TMode::Forward));
    s->forwardHead_ = std::move(head);
    s->body_ = body;
    return s;
}

std::unique_ptr<THttpStage> THttpStage::Response() {
    return std::unique_ptr<THttpStage>(new THttpStage(TMode::Response));
}

std::string THttpStage::TakeForwardHead() {
    std::string head = std::move(forwardHead_);
    forwardHead_.clear();
    return head;
}

TStep THttpStage::Step(const uint8_t* p, size_t avail, size_t room) {
    switch (mode_) {
    case TMode::Tunnel:
        // The pair ends before the destination was up (a close passes on
        // what is left): without its head nothing of a request goes on.
        return Drop(avail);
    case TMode::Forward: {
        if (!forwardHead_.empty()) return Drop(avail);
        // One request per connection: what follows its body goes nowhere.
        if (body_.Result() == http::TBodyFramer::State::Done) return Drop(avail);
        TStep s;
        s.pass = body_.Feed(p, room);
        // The origin has part of a request: both sides are reset, and
        // nothing of the bad body goes on.
        if (body_.Result() == http::TBodyFramer::State::Bad) s.action = TAction::Reset;
        return s;
    }
    case TMode::Discard:
        // Nothing of it goes on, not even what a close drains.
        return Drop(avail);
    case TMode::Response:
        break;
    }
    TStep s;
    s.drop = head_.Feed(p, avail);
    s.action = TAction::Drop;
    if (head_.Result() == http::THeadParser::State::More) return s;
    const int status = head_.Result() == http::THeadParser::State::Done ? http::StatusOf(head_.StartLine()) : 0;
    const std::string_view fault = ResponseFault(head_, status);
    if (!fault.empty()) {
        // Nothing of this response has reached the client yet.
        mode_ = TMode::Discard;
        s.action = TAction::BadGateway;
        s.drop = avail;
        s.text = http::Answer(http::kBadGateway, fault);
        return s;
    }
    s.action = TAction::Head;
    s.text = http::ResponseHead(head_.StartLine(), head_.Headers());
    // An interim response comes before the real one.
    if (status < 200) head_.Reset();
    else s.done = true;
    return s;
}

}  // namespace proxy
