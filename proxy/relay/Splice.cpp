// The fast path: a direction whose chunks nobody looks at moves inside the
// kernel, source socket to pipe to sink socket, driven by the same read and
// write notifications as the 2 KiB path and under the same pause rules.
#include "proxy/relay/Relay.h"

#include "proxy/report/Limits.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace proxy {

namespace {

// Bytes one read notification moves at most: a pipe's worth, and no less
// than two default pipes. The rest comes with the next notification, after
// the other sockets have had theirs.
constexpr uint64_t kSpliceQuantumMin = 131072;
// A direction moves its first bytes in chunks: a short exchange never
// pays for a pipe (two descriptors made and closed).
constexpr int64_t kFastAfter = 65536;
constexpr unsigned kSpliceFlags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE;

bool Usable(const MyBufferedSocket* s) { return s && s->Handle() >= 0 && s->Connected() && !s->Lingering(); }

bool Alive(MyBufferedSocket* src, MyBufferedSocket* dst) {
    return Usable(src) && Usable(dst) && src->Partner() == dst && !src->TornDown();
}

}  // namespace

bool TRelay::FastEligible(const MyBufferedSocket* src) const {
    // An HTTP head or body's framing is read chunk by chunk.
    if (Settings.CopyOnly || src->Http || src->Dir.noPipe || src->Dir.userIdPending || src->Closing || src->Dir.endSeen) return false;
    if (src->State != TPairState::Relaying && src->State != TPairState::HalfClosed) return false;
    if (!Usable(src) || !Usable(src->Partner()) || src->Partner()->BytesWritten < kFastAfter) return false;
    // Every logged chunk is a line; a limited direction keeps its reads.
    if (observer_.Logging()) return false;
    const TLimits& L = Limits();
    return (FeedsSending(src) ? L.SndLimited : L.RcvLimited) != 1;
}

// The sink's send met a reset or failed: as its SendBuffer would have.
void TRelay::SinkFailed(MyBufferedSocket* sink, int err) {
    int code = net::ErrnoToSock(err);
    sink->LastError = code;
    if (code != net::kErrConnReset) net::RaiseSockError("Error %d (%s) sending", code);
    if (sink->net::TSocketBase::State() != net::TSocketState::Closing) sink->DoDisconnect();
}

bool TRelay::DrainPipe(MyBufferedSocket* src) {
    TPipe& p = src->Dir.pipe;
    MyBufferedSocket* sink = src->Partner();
    if (!Usable(sink)) {
        ReleasePipe(p);  // nobody to take them
        return true;
    }
    while (p.held > 0) {
        ssize_t n = ::splice(p.readEnd, nullptr, sink->Handle(), nullptr, p.held, kSpliceFlags);
        if (n > 0) {
            p.held -= static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The sink's write notification resumes the direction.
            loop_.SendBlocked(sink->Registration());
            src->Dir.pauses.Set(TPause::Flow, true);
            return false;
        }
        SinkFailed(sink, n < 0 ? errno : EPIPE);
        return false;
    }
    return true;
}

void TRelay::ReportMoved(MyBufferedSocket* src) {
    MyBufferedSocket* dst = src->Partner();
    if (!dst) return;
    const bool sending = FeedsSending(src);
    TPairInfo moved;
    moved.id = src->PairId;
    moved.sent = (sending ? dst : src)->BytesWritten;
    moved.received = (sending ? src : dst)->BytesWritten;
    observer_.BytesMoved(moved);
}

bool TRelay::FastStep(MyBufferedSocket* src) {
    if (!FastEligible(src)) return false;
    MyBufferedSocket* sink = src->Partner();
    TPipe& p = src->Dir.pipe;
    const bool fresh = !p.Open();
    if (!TakePipe(p)) {
        src->Dir.noPipe = true;  // the descriptor limit: the 2 KiB path, for good
        return false;
    }
    if (fresh) stats_.Spliced(src->PairId);
    const bool sending = FeedsSending(src);
    uint64_t moved = 0;
    int receiveError = 0;
    try {
        // What the 2 KiB path left goes first: the read buffer's bytes,
        // then what the sink's write buffer still queues.
        if (src->ReadCount() > 0) {
            Relay(src);
            if (!Alive(src, sink) || src->ReadCount() > 0) return true;
        }
        if (sink->WriteCount() > 0) {
            sink->SendBuffer();
            if (!Alive(src, sink)) return true;
            if (sink->WriteCount() > 0) {
                src->Dir.pauses.Set(TPause::Flow, true);
                return true;
            }
        }
        sink->ShrinkWriteBuffer(kPairBufferSize);
        if (!DrainPipe(src) || !Alive(src, sink)) return true;
        uint64_t& relayed = sending ? stats_.counters.toDestination : stats_.counters.toClient;
        const uint64_t quantum = std::max<uint64_t>(p.capacity, kSpliceQuantumMin);
        while (moved < quantum) {
            // The pipe is empty here, so "would block" speaks of the socket.
            ssize_t n = ::splice(src->Handle(), nullptr, p.writeEnd, nullptr, p.capacity, kSpliceFlags);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int err = errno;
                loop_.ReceiveAttempted(src->Registration(), -1, p.capacity);
                if (err == EAGAIN) break;
                src->LastError = net::ErrnoToSock(err);
                if (moved > 0) ReportMoved(src);
                moved = 0;
                // Any other error is raised below, once the pair has ended.
                if (src->LastError != net::kErrConnReset) {
                    receiveError = src->LastError;
                    break;
                }
                if (src->net::TSocketBase::State() != net::TSocketState::Closing) src->DoDisconnect();
                return true;
            }
            // A short splice may only mean a full pipe: the queue counts as
            // drained only once a splice would block.
            loop_.ReceiveAttempted(src->Registration(), n, n == 0 ? p.capacity : static_cast<unsigned long>(n));
            if (n == 0) break;  // the end of stream; its close follows from the loop
            p.held += static_cast<uint32_t>(n);
            src->CountReceived(static_cast<uint64_t>(n));
            moved += static_cast<uint64_t>(n);
            sink->BytesWritten += n;
            CountRelayed(sending, n, LocalCounts);
            relayed += static_cast<uint64_t>(n);
            if (!DrainPipe(src) || !Alive(src, sink)) break;
        }
    } catch (const net::ESockError&) {
        if (src->Closing) return true;  // leftovers of a close: errors are ignored
        // Only the sink's calls raise here: its send failed.
        ErrorTeardown(src, sink);
        return true;
    }
    if (moved > 0) src->Moved = loop_.PassTime();
    if (moved > 0 && src->Partner() == sink) ReportMoved(src);
    if (receiveError != 0) {
        // As on the 2 KiB path: the pair ends, the error is shown.
        ReceiveFailed(src);
        net::RaiseSockError("Error %d (%s) recieving", receiveError);
    }
    return true;
}

void TRelay::ReceiveFailed(MyBufferedSocket* src) {
    if (!src || src->TornDown() || src->Closing || !src->Partner()) return;
    ErrorTeardown(src, src);
}

}  // namespace proxy
