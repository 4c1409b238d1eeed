// Closing a socket only after what is queued for it has been sent.
#include "buffsock/BufferedSocket.h"

#include "net/SockCtrl.h"

namespace buffsock {

void TBufferedSocketBase::CloseAfterFlush(std::chrono::milliseconds deadline) {
    if (Handle() < 0 || lingering_ || !Owner()) return;
    lingering_ = true;
    CountMayChange();  // a lingering client counts only while it flushes
    readCount_ = 0;  // nobody takes these any more
    lingerTimer_ = Owner()->Loop().AddTimer(deadline, false, [this] {
        lingerTimer_ = 0;
        Close();
    });
    SendBuffer();
    LingerStep();
    // Reading may have been held back; the end of stream that closes the
    // socket only comes once receiving goes on.
    if (Handle() >= 0 && State() == net::TSocketState::Connected) DiscardInput();
}

namespace {
// How often a reset waits for acknowledgements is looked at: no event
// tells of them.
constexpr std::chrono::milliseconds kAckPoll{5};
}  // namespace

void TBufferedSocketBase::ResetAfterFlush(std::chrono::milliseconds deadline) {
    if (Handle() < 0 || !Owner()) return;
    resetting_ = true;
    ResetOnClose();
    if (lingering_) LingerStep();
    else CloseAfterFlush(deadline);
}

void TBufferedSocketBase::LingerStep() {
    if (Handle() < 0 || writeCount_ != 0) return;
    if (resetting_) {
        if (Unacknowledged() == 0) {
            Close();
        } else if (!ackTimer_) {
            ackTimer_ = Owner()->Loop().AddTimer(kAckPoll, false, [this] {
                ackTimer_ = 0;
                LingerStep();
            });
        }
        return;
    }
    if (!shutdownSent_) {
        shutdownSent_ = true;
        ShutdownWrite();
    }
    // No end of stream is coming any more to close it.
    if (peerEnded_) Close();
}

void TBufferedSocketBase::DiscardInput() {
    uint32_t total = 0;
    try {
        while (Handle() >= 0 && readSize_ > 0 && total < kRecvQuantum) {
            int got = net::TSocketBase::Recv(readBuf_.get(), readSize_);
            if (got <= 0) break;
            total += static_cast<uint32_t>(got);
        }
    } catch (const net::ESockError&) {
        Close();
    }
    readCount_ = 0;
}

}  // namespace buffsock
