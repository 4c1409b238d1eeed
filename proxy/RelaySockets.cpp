#include "proxy/RelaySockets.h"

#include "proxy/Limits.h"
#include "net/SockCtrl.h"

namespace proxy {

TLimits& Limits() {
    static TLimits limits;
    return limits;
}

MyBufferedSocket::MyBufferedSocket(net::TSockCtrl* owner) : buffsock::TBufferedSocket(owner) {}

MyBufferedSocket::~MyBufferedSocket() { Unlink(); }

void MyBufferedSocket::Link(MyBufferedSocket* other) {
    Unlink();
    partner_ = other;
    if (other) {
        other->Unlink();
        other->partner_ = this;
    }
}

void MyBufferedSocket::Unlink() {
    if (partner_ && partner_->partner_ == this) partner_->partner_ = nullptr;
    partner_ = nullptr;
}

int32_t MyBufferedSocket::Write(const void* src, uint32_t n) {
    int32_t w = buffsock::TBufferedSocket::Write(src, n);
    BytesWritten += w;
    return w;
}

void MyBufferedSocket::DoDisconnect() {
    // Everything read from the peer is passed on before its close counts.
    if (FlowPaused() && ReadCount() > 0 && LastError == 0 && Connected() && Partner()) {
        Dir.endDeferred = true;
        return;
    }
    Dir.endDeferred = false;
    buffsock::TBufferedSocket::DoDisconnect();
}

void MyBufferedSocket::DoReadBufferFull() {
    try {
        buffsock::TBufferedSocket::DoReadBufferFull();
    } catch (const buffsock::EBufferedSocketException&) {
        if (FlowPaused()) return;
        // Closing: what the handler left, nobody will take.
        if (!Connected()) {
            PullUpReadBuffer(ReadCount());
            return;
        }
        throw;
    }
}

void MyBufferedSocket::ReceiveUnlessPaused(bool limitSpent) {
    // While closing (a drain) the pause rules do not apply.
    if (!Connected()) {
        if (!FlowPaused()) buffsock::TBufferedSocket::RecvBuffer();
        return;
    }
    // Waiting for the partner to drain is no business of the limiter.
    if (FlowPaused()) return;
    if (limitSpent && !Closing) {
        Dir.pauses.Set(TPause::Limiter, true);
        return;
    }
    Dir.pauses.Set(TPause::Limiter, false);
    buffsock::TBufferedSocket::RecvBuffer();
}

void MySBufferedSocket::RecvBuffer() { ReceiveUnlessPaused(Limits().SendSpent()); }

void MyRBufferedSocket::RecvBuffer() { ReceiveUnlessPaused(Limits().RecvSpent()); }

}  // namespace proxy
