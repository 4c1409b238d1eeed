// HTTP/1.x clients on the SOCKS port, once their intake has read the
// request: CONNECT tunnels and forwarded requests. The pair relays; a
// forwarded request's body is followed to its end and the response's head
// is rewritten on its way back. One request per client
// connection: both sides get Connection: close, so the pair ends when the
// destination closes after its response.
#include "proxy/relay/Relay.h"

#include "proxy/relay/HttpFlow.h"
#include "proxy/http/HttpMessage.h"
#include "proxy/report/Limits.h"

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

}  // namespace

void TRelay::AnswerHttp(MySBufferedSocket* s, int status, std::string_view text) {
    const std::string answer = http::Answer(status, text);
    Refuse(s, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
}

void TRelay::HttpConnected(MySBufferedSocket* client) {
    if (!client->Dir.http->IsTunnel()) return;
    // From here a tunnel like any other, on the fast path where it may.
    client->Dir.http.reset();
    client->Write(http::kEstablished, static_cast<uint32_t>(std::strlen(http::kEstablished)));
}

void TRelay::HttpForward(MySBufferedSocket* client, MyBufferedSocket* out) {
    if (!client->Dir.http || !client->Dir.http->IsForward()) return;
    std::string head = client->Dir.http->TakeForwardHead();
    out->Dir.http = THttpStage::Response();
    Limits().SndCount += WriteWhole(out, head);
    out->SendBuffer();
    if (Alive(client, out) && observer_.Logging()) Log(Endpoint(client) + " to " + Endpoint(out) + " - " + head);
}

TRelay::THttpStep TRelay::HttpStep(MyBufferedSocket* src, MyBufferedSocket* dst, uint32_t& n) {
    using A = THttpStage::TStep::TAction;
    THttpStage::TStep step = src->Dir.http->Step(src->ReadData(), src->ReadCount(), n);
    switch (step.action) {
    case A::Pass:
        n = static_cast<uint32_t>(step.pass);
        return THttpStep::Pass;
    case A::Drop:
        src->PullUpReadBuffer(static_cast<uint32_t>(step.drop));
        n = 0;
        return THttpStep::Again;
    case A::Reset:
        src->PullUpReadBuffer(src->ReadCount());
        ErrorTeardown(src, src);
        return THttpStep::Stop;
    case A::BadGateway:
        src->PullUpReadBuffer(src->ReadCount());
        WriteWhole(dst, step.text);
        dst->SendBuffer();
        if (Alive(src, dst)) CloseDirection(src, ClientOf(src));
        return THttpStep::Stop;
    case A::Head:
        break;
    }
    src->PullUpReadBuffer(static_cast<uint32_t>(step.drop));
    n = 0;
    if (step.done) src->Dir.http.reset();
    Limits().RcvCount += WriteWhole(dst, step.text);
    dst->SendBuffer();
    if (!Alive(src, dst)) return THttpStep::Stop;
    if (observer_.Logging()) Log(Endpoint(src) + " to " + Endpoint(dst) + " - " + step.text);
    return THttpStep::Again;
}

}  // namespace proxy
