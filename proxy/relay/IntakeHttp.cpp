// HTTP/1.x clients on the SOCKS port, once their intake has read the
// request: CONNECT tunnels and forwarded requests. The pair relays; a
// forwarded request's body is followed to its end and the response's head
// is rewritten on its way back. A client connection that stays takes its
// next request to the same origin over the same destination connection,
// once the response before it is whole; one that does not (or an origin
// that does not) gets Connection: close, and the pair ends when the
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
    out->Dir.http = THttpStage::Response(client->Dir.http->Keep(), client->Dir.http->HeadRequest());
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
    case A::Hold:
        // What waits stays; reading waits as for a full sink.
        n = 0;
        return THttpStep::Pass;
    case A::Complete: {
        const auto k = static_cast<uint32_t>(step.pass);
        if (k > 0) {
            const int32_t w = dst->Write(src->ReadData(), k);
            src->PullUpReadBuffer(k);
            src->Moved = loop_.PassTime();
            CountRelayed(false, w, LocalCounts);
            stats_.counters.toClient += static_cast<uint64_t>(w);
            dst->SendBuffer();
            if (!Alive(src, dst)) return THttpStep::Stop;
        }
        HttpResponseWhole(src, dst);
        return THttpStep::Stop;
    }
    case A::Request:
        // The next request, to the origin this pair is connected to.
        src->PullUpReadBuffer(static_cast<uint32_t>(step.drop));
        n = 0;
        dst->Dir.http = THttpStage::Response(src->Dir.http->Keep(), src->Dir.http->HeadRequest());
        SessionOf(static_cast<MySBufferedSocket*>(src)).keepClock.Cancel();
        Limits().SndCount += WriteWhole(dst, step.text);
        // As for a response's head: its body, if it waits, goes with it.
        if (!src->Dir.http->BodyFollows() || src->ReadCount() == 0 || dst->WriteSpace() == 0) dst->SendBuffer();
        if (!Alive(src, dst)) return THttpStep::Stop;
        if (observer_.Logging()) Log(Endpoint(src) + " to " + Endpoint(dst) + " - " + step.text);
        return THttpStep::Again;
    case A::Elsewhere:
    case A::Answer:
        // Another origin's request ends the connection before anything of
        // it went on: the client may send it again on a new one.
        src->PullUpReadBuffer(src->ReadCount());
        if (!step.text.empty()) {
            WriteWhole(src, step.text);
            src->SendBuffer();
        }
        if (Alive(src, dst)) CloseDirection(src, nullptr);
        return THttpStep::Stop;
    case A::Head:
        break;
    }
    src->PullUpReadBuffer(static_cast<uint32_t>(step.drop));
    n = 0;
    if (step.done) src->Dir.http.reset();
    Limits().RcvCount += WriteWhole(dst, step.text);
    // A head whose body waits goes with it, in one send: a head sent alone
    // would hold the body back behind the client's delayed ACK.
    if (step.whole || src->ReadCount() == 0 || dst->WriteSpace() == 0) dst->SendBuffer();
    if (!Alive(src, dst)) return THttpStep::Stop;
    if (observer_.Logging()) Log(Endpoint(src) + " to " + Endpoint(dst) + " - " + step.text);
    if (step.whole) {
        HttpResponseWhole(src, dst);
        return THttpStep::Stop;
    }
    return THttpStep::Again;
}

void TRelay::HttpResponseWhole(MyBufferedSocket* out, MyBufferedSocket* client) {
    THttpStage* stage = client->Dir.http.get();
    if (!stage || !stage->WaitsForResponse()) {
        // A connection that ends with this response, or an origin that
        // answered before the request was whole: the pair ends as if the
        // origin had closed, what the client still sends going nowhere.
        CloseDirection(out, ClientOf(out));
        return;
    }
    stage->NextRequest();
    // Nothing the origin sends past its response belongs to the next one.
    out->PullUpReadBuffer(out->ReadCount());
    auto* c = static_cast<MySBufferedSocket*>(client);
    TRequestClock& clock = SessionOf(c).keepClock;
    clock.Cancel();
    clock.loop = &loop_;
    // By serial and request: the client may be gone, or on its next one.
    const uint64_t serial = c->Serial();
    const unsigned served = stage->Served();
    // -REQTIMEOUT0: no time-out, between requests as before them.
    if (Settings.RequestTimeOut.count() > 0)
        clock.timer = loop_.AddTimer(std::chrono::ceil<std::chrono::milliseconds>(Settings.RequestTimeOut), false,
                                     [this, serial, served] { KeepClockRanOut(serial, served); });
    // The next request may be waiting already, in order behind this one.
    client->Dir.pauses.Set(TPause::Flow, false);
    if (client->ReadCount() > 0) Relay(client);
}

void TRelay::KeepClockRanOut(uint64_t serial, unsigned served) {
    TSession* session = sessions_.Find(serial);
    MySBufferedSocket* c = session ? session->client : nullptr;
    if (!c) return;
    session->keepClock.timer = 0;
    MyBufferedSocket* out = c->Partner();
    if (!Alive(c, out) || !c->Dir.http || !c->Dir.http->WaitsForNext() || c->Dir.http->Served() != served) return;
    CloseIdle(c);
}

}  // namespace proxy
