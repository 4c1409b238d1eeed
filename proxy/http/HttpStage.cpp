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

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::string THttpStage::OriginOf(const std::string& host, uint16_t port) {
    return Lower(host) + ":" + std::to_string(port);
}

std::unique_ptr<THttpStage> THttpStage::Tunnel() { return std::unique_ptr<THttpStage>(new THttpStage(TMode::Tunnel)); }

std::unique_ptr<THttpStage> THttpStage::Forward(std::string head, http::TBodyFramer body, TPersist persist) {
    auto s = std::unique_ptr<THttpStage>(new THttpStage(TMode::Forward));
    s->forwardHead_ = std::move(head);
    s->body_ = body;
    s->persist_ = std::move(persist);
    return s;
}

std::unique_ptr<THttpStage> THttpStage::Response(http::TKeep keep, bool headRequest) {
    auto s = std::unique_ptr<THttpStage>(new THttpStage(TMode::Response));
    s->persist_.keep = keep;
    s->persist_.headRequest = headRequest;
    return s;
}

void THttpStage::NextRequest() {
    mode_ = TMode::Next;
    head_.Reset();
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
        if (body_.Result() == http::TBodyFramer::State::Done) {
            // The next request waits, in order, for this one's response;
            // on a connection that ends with it, it goes nowhere.
            if (persist_.keep == http::TKeep::Close) return Drop(avail);
            TStep s;
            s.action = TAction::Hold;
            return s;
        }
        TStep s;
        s.pass = body_.Feed(p, room);
        // The origin has part of a request: both sides are reset, and
        // nothing of the bad body goes on.
        if (body_.Result() == http::TBodyFramer::State::Bad) s.action = TAction::Reset;
        return s;
    }
    case TMode::Next:
        return StepNext(p, avail);
    case TMode::Body: {
        TStep s;
        s.pass = body_.Feed(p, room);
        if (body_.Result() == http::TBodyFramer::State::Bad) {
            s.action = TAction::Reset;
        } else if (body_.Result() == http::TBodyFramer::State::Done) {
            s.action = TAction::Complete;
            s.whole = true;
            mode_ = TMode::Idle;
        }
        return s;
    }
    case TMode::Idle:
    case TMode::Discard:
        // Nothing of it goes on, not even what a close drains; an origin
        // that speaks between responses is not heard.
        return Drop(avail);
    case TMode::Response:
        break;
    }
    return StepResponse(p, avail);
}

TStep THttpStage::StepNext(const uint8_t* p, size_t avail) {
    using State = http::THeadParser::State;
    TStep s;
    s.drop = head_.Feed(p, avail);
    s.action = TAction::Drop;
    if (head_.Result() == State::More) return s;
    const auto fail = [&](int status) {
        mode_ = TMode::Discard;
        s.action = TAction::Answer;
        s.drop = avail;
        s.text = http::Answer(status);
        return s;
    };
    if (head_.Result() != State::Done) return fail(head_.Result() == State::TooLarge ? http::kHeadTooLarge : http::kBadRequest);
    const auto& headers = head_.Headers();
    auto line = http::ParseRequestLine(head_.StartLine());
    if (line && line->method == "CONNECT") {
        s.action = TAction::Elsewhere;
        return s;
    }
    auto target = line ? http::ParseAbsolute(line->target) : std::nullopt;
    if (!target || http::ConnectionNamesEndToEnd(headers)) return fail(http::kBadRequest);
    auto body = http::RequestBody(headers);
    if (!body) return fail(http::kBadRequest);
    if (OriginOf(target->host, target->port) != persist_.origin) {
        s.action = TAction::Elsewhere;
        return s;
    }
    ++served_;
    persist_.keep = served_ >= kMaxRequests ? http::TKeep::Close : http::ClientKeep(*line, headers);
    persist_.headRequest = line->method == "HEAD";
    mode_ = TMode::Forward;
    body_ = *body;
    s.action = TAction::Request;
    s.text = http::ForwardHead(*line, *target, headers, persist_.keep != http::TKeep::Close);
    return s;
}

TStep THttpStage::StepResponse(const uint8_t* p, size_t avail) {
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
    // An interim response comes before the real one.
    if (status < 200) {
        s.text = http::ResponseHead(head_.StartLine(), head_.Headers());
        head_.Reset();
        return s;
    }
    // The client's connection stays only where the response's end is
    // known and the origin's connection stays too, for the next request.
    // A client that asked to stay has its response followed to its end
    // either way: where the origin said close, the pair ends there.
    auto body = http::ResponseBody(status, persist_.headRequest, head_.Headers());
    const bool keep = persist_.keep != http::TKeep::Close && body && http::OriginKeeps(head_.StartLine(), head_.Headers());
    s.text = http::ResponseHead(head_.StartLine(), head_.Headers(), keep ? persist_.keep : http::TKeep::Close);
    if (body && persist_.keep != http::TKeep::Close) {
        body_ = *body;
        s.whole = body_.Result() == http::TBodyFramer::State::Done;
        mode_ = s.whole ? TMode::Idle : TMode::Body;
    } else {
        s.done = true;
    }
    return s;
}

}  // namespace proxy
