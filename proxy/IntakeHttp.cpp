// HTTP/1.x clients on the SOCKS port, once their intake has read the
// request: CONNECT tunnels and forwarded requests. The pair relays; a
// forwarded request's body is followed to its end and the response's head
// is rewritten on its way back. One request per client
// connection: both sides get Connection: close, so the pair ends when the
// destination closes after its response.
#include "proxy/Relay.h"

#include "proxy/HttpFlow.h"
#include "proxy/HttpMessage.h"
#include "proxy/Limits.h"

#include <cstring>

namespace proxy {

namespace {

// Both sockets of the pair still open and linked, after anything that can
// nest.
bool Alive(MyBufferedSocket* a, MyBufferedSocket* b) {
    return a && b && a->Partner() == b && a->Handle() >= 0 && b->Handle() >= 0 && !a->Lingering() &&
           !b->Lingering() && !a->TornDown();
}

// Writes text whole, growing the write buffer for a head longer than it
// (it shrinks back once sent).
int32_t WriteWhole(MyBufferedSocket* dst, const std::string& text) {
    const auto n = static_cast<uint32_t>(text.size());
    if (dst->WriteSpace() < n) dst->SetWriteBufferSize(dst->WriteCount() + n);
    return dst->Write(text.data(), n);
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

void TRelay::AnswerHttp(MySBufferedSocket* s, int status, std::string_view text) {
    const std::string answer = http::Answer(status, text);
    Refuse(s, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
}

void TRelay::HttpConnected(MySBufferedSocket* client) {
    if (client->Http->mode != THttpFlow::TMode::Connect) return;
    // From here a tunnel like any other, on the fast path where it may.
    client->Http.reset();
    client->Write(http::kEstablished, static_cast<uint32_t>(std::strlen(http::kEstablished)));
}

void TRelay::HttpForward(MySBufferedSocket* client, MyBufferedSocket* out) {
    if (!client->Http || client->Http->mode != THttpFlow::TMode::Forward) return;
    std::string head = std::move(client->Http->forwardHead);
    client->Http->forwardHead.clear();
    out->Http = std::make_unique<THttpFlow>();
    out->Http->mode = THttpFlow::TMode::Response;
    Limits().SndCount += WriteWhole(out, head);
    out->SendBuffer();
    if (Alive(client, out) && observer_.Logging()) Log(Endpoint(client) + " to " + Endpoint(out) + " - " + head);
}

TRelay::THttpStep TRelay::HttpStep(MyBufferedSocket* src, MyBufferedSocket* dst, uint32_t& n) {
    THttpFlow& f = *src->Http;
    if (f.mode == THttpFlow::TMode::Connect || (f.mode == THttpFlow::TMode::Forward && !f.forwardHead.empty())) {
        // The pair ends before the destination was up (a close passes on
        // what is left): without its head nothing of a request goes on.
        src->PullUpReadBuffer(src->ReadCount());
        n = 0;
        return THttpStep::Again;
    }
    if (f.mode == THttpFlow::TMode::Forward) {
        if (f.body.Result() == http::TBodyFramer::State::Done) {
            // One request per connection: what follows its body goes nowhere.
            src->PullUpReadBuffer(src->ReadCount());
            n = 0;
            return THttpStep::Again;
        }
        n = static_cast<uint32_t>(f.body.Feed(src->ReadData(), n));
        if (f.body.Result() == http::TBodyFramer::State::Bad) {
            // The origin has part of a request: both sides are reset, and
            // nothing of the bad body goes on.
            src->PullUpReadBuffer(src->ReadCount());
            ErrorTeardown(src, src);
            return THttpStep::Stop;
        }
        return THttpStep::Pass;
    }
    if (f.mode == THttpFlow::TMode::Discard) {
        // Nothing of it goes on, not even what a close drains.
        src->PullUpReadBuffer(src->ReadCount());
        n = 0;
        return THttpStep::Again;
    }
    if (f.mode != THttpFlow::TMode::Response) return THttpStep::Pass;
    src->PullUpReadBuffer(static_cast<uint32_t>(f.head.Feed(src->ReadData(), src->ReadCount())));
    n = 0;
    if (f.head.Result() == http::THeadParser::State::More) return THttpStep::Again;
    const int status = f.head.Result() == http::THeadParser::State::Done ? http::StatusOf(f.head.StartLine()) : 0;
    const std::string_view fault = ResponseFault(f.head, status);
    if (!fault.empty()) {
        // Nothing of this response has reached the client yet.
        src->PullUpReadBuffer(src->ReadCount());
        f.mode = THttpFlow::TMode::Discard;
        const std::string answer = http::Answer(http::kBadGateway, fault);
        WriteWhole(dst, answer);
        dst->SendBuffer();
        if (Alive(src, dst)) CloseDirection(src, ClientOf(src));
        return THttpStep::Stop;
    }
    const std::string head = http::ResponseHead(f.head.StartLine(), f.head.Headers());
    // An interim response comes before the real one.
    if (status < 200) f.head.Reset();
    else src->Http.reset();
    Limits().RcvCount += WriteWhole(dst, head);
    dst->SendBuffer();
    if (!Alive(src, dst)) return THttpStep::Stop;
    if (observer_.Logging()) Log(Endpoint(src) + " to " + Endpoint(dst) + " - " + head);
    return THttpStep::Again;
}

}  // namespace proxy
