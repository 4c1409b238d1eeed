// The fast path: a direction whose chunks nobody looks at moves inside the
// kernel, source socket to pipe to sink socket, by the sockets' own splice
// operations, driven by the same read and write notifications as the 2 KiB
// path and under the same pause rules.
#include "proxy/relay/Relay.h"

#include "proxy/report/Limits.h"

#include <algorithm>

namespace proxy {

namespace {

// A direction moves its first bytes in chunks: a short exchange never
// pays for a pipe (two descriptors made and closed).
constexpr int64_t kFastAfter = 65536;

bool Usable(const MyBufferedSocket* s) { return s && s->Handle() >= 0 && s->Connected() && !s->Lingering(); }

bool Alive(MyBufferedSocket* src, MyBufferedSocket* dst) {
    return Usable(src) && Usable(dst) && src->Partner() == dst && !src->TornDown();
}

}  // namespace

bool TRelay::FastEligible(const MyBufferedSocket* src) const {
    // An HTTP head or body's framing is read chunk by chunk.
    if (Settings.CopyOnly || src->Dir.http || src->Dir.noPipe || src->Dir.userIdPending || src->Closing || src->Dir.endSeen) return false;
    if (src->State != TPairState::Relaying && src->State != TPairState::HalfClosed) return false;
    if (!Usable(src) || !Usable(src->Partner()) || src->Partner()->BytesWritten < kFastAfter) return false;
    // Every logged chunk is a line; a limited direction keeps its reads.
    if (observer_.Logging()) return false;
    if (src->SharesLimit()) return false;
    // A quota is checked at each read, which the kernel's path has none of.
    if (src->Quoted()) return false;
    const TLimits& L = Limits();
    return (src->Dir.sending ? L.SndLimited : L.RcvLimited) != 1;
}

TRelayPath& TRelay::PathOf(const MyBufferedSocket* src) {
    if (FastEligible(src)) return splicePath_;
    return chunkPath_;
}

bool TRelay::DrainPipe(MyBufferedSocket* src) {
    TPipe& p = src->Dir.pipe;
    MyBufferedSocket* sink = src->Partner();
    if (!Usable(sink)) {
        ReleasePipe(p);  // nobody to take them
        return true;
    }
    try {
        while (p.held > 0) {
            const int n = sink->SpliceOut(p.readEnd, p.held);
            if (n <= 0) {
                // The sink's write notification resumes the direction.
                src->Dir.pauses.Set(TPause::Flow, true);
                return false;
            }
            p.held -= static_cast<uint32_t>(n);
        }
    } catch (const net::ESockError& e) {
        // As the sink's SendBuffer would have: a reset is its disconnect.
        if (e.Code != net::kErrConnReset) throw;
        if (sink->net::TSocketBase::State() != net::TSocketState::Closing) sink->DoDisconnect();
        return false;
    }
    return true;
}

void TRelay::ReportMoved(MyBufferedSocket* src) {
    MyBufferedSocket* dst = src->Partner();
    if (!dst) return;
    const bool sending = src->Dir.sending;
    TPairInfo moved;
    moved.id = src->PairId();
    moved.sent = (sending ? dst : src)->BytesWritten;
    moved.received = (sending ? src : dst)->BytesWritten;
    observer_.BytesMoved(moved);
}

void TRelay::MoveSpliced(MyBufferedSocket* src) {
    MyBufferedSocket* sink = src->Partner();
    TPipe& p = src->Dir.pipe;
    const bool fresh = !p.Open();
    if (!TakePipe(p)) {
        src->Dir.noPipe = true;  // the descriptor limit: the 2 KiB path, for good
        MoveChunks(src);
        return;
    }
    if (fresh) stats_.Spliced(src->PairId());
    const bool sending = src->Dir.sending;
    uint64_t moved = 0;
    int receiveError = 0;
    try {
        // What the 2 KiB path left goes first: the read buffer's bytes,
        // then what the sink's write buffer still queues.
        if (src->ReadCount() > 0) {
            Relay(src);
            if (!Alive(src, sink) || src->ReadCount() > 0) return;
        }
        if (sink->WriteCount() > 0) {
            sink->SendBuffer();
            if (!Alive(src, sink)) return;
            if (sink->WriteCount() > 0) {
                src->Dir.pauses.Set(TPause::Flow, true);
                return;
            }
        }
        sink->ShrinkWriteBuffer(kPairBufferSize);
        if (!DrainPipe(src) || !Alive(src, sink)) return;
        uint64_t& relayed = sending ? stats_.counters.toDestination : stats_.counters.toClient;
        while (moved < kTurnBudget) {
            int n = 0;
            try {
                // The pipe is empty here, as SpliceIn wants it. A splice that
                // fills the budget leaves the queue counted as not drained,
                // so the loop brings the rest with a later notification.
                const auto want = static_cast<uint32_t>(std::min<uint64_t>(p.capacity, kTurnBudget - moved));
                n = src->SpliceIn(p.writeEnd, want);
            } catch (const net::ESockError& e) {
                if (moved > 0) ReportMoved(src);
                moved = 0;
                // Any other error is raised below, once the pair has ended.
                if (e.Code != net::kErrConnReset) {
                    receiveError = e.Code;
                    break;
                }
                if (src->net::TSocketBase::State() != net::TSocketState::Closing) src->DoDisconnect();
                return;
            }
            // Would block, or the end of stream: its close follows from the loop.
            if (n == 0) break;
            p.held += static_cast<uint32_t>(n);
            moved += static_cast<uint64_t>(n);
            sink->BytesWritten += n;
            CountRelayed(sending, n, LocalCounts);
            src->CountShares(n);
            relayed += static_cast<uint64_t>(n);
            if (!DrainPipe(src) || !Alive(src, sink)) break;
        }
    } catch (const net::ESockError&) {
        if (src->Closing) return;  // leftovers of a close: errors are ignored
        // Only the sink's calls raise here: its send failed.
        ErrorTeardown(src, sink);
        return;
    }
    if (moved > 0) src->Moved = loop_.PassTime();
    if (moved > 0 && src->Partner() == sink) ReportMoved(src);
    if (receiveError != 0) {
        // As on the 2 KiB path: the pair ends, the error is shown.
        ReceiveFailed(src);
        net::RaiseSockError("Error %d (%s) recieving", receiveError);
    }
}

void TRelay::ReceiveFailed(MyBufferedSocket* src) {
    if (!src || src->TornDown() || src->Closing || !src->Partner()) return;
    ErrorTeardown(src, src);
}

}  // namespace proxy
