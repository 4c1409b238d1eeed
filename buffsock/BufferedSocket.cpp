#include "buffsock/BufferedSocket.h"

#include "net/SockCtrl.h"

#include <cstring>

namespace buffsock {

namespace {

constexpr const char* kSizeLoss = "Cannot change buffer size - data will be lost.";
constexpr const char* kBlockTooBig = "Block size is larger than buffer size.";
constexpr const char* kWriteFull = "Write buffer full, user did not flush";

// The trailing parentheses zero the block; size 0 still gets one byte.
std::unique_ptr<uint8_t[]> ZeroBlock(uint32_t n) { return std::unique_ptr<uint8_t[]>(new uint8_t[n ? n : 1]()); }

}  // namespace

// The 1024 must match the starting readSize_ and writeSize_, because a setter given the current
// size returns without allocating.
TBufferedSocketBase::TBufferedSocketBase(net::TSockCtrl* owner)
    : net::TStreamSocket(owner), readBuf_(ZeroBlock(1024)), writeBuf_(ZeroBlock(1024)) {}

TBufferedSocketBase::~TBufferedSocketBase() {
    // A timer left in the loop would outlive the socket it was set for.
    if (lingerTimer_ && Owner()) Owner()->Loop().CancelTimer(lingerTimer_);
    if (ackTimer_ && Owner()) Owner()->Loop().CancelTimer(ackTimer_);
}

// ------------------------------------------------------------------ sizes

void TBufferedSocketBase::SetReadBufferSize(uint32_t size) {
    // Shrinking is allowed down to the bytes held: with 300 held, 300 is accepted and 299 throws.
    // The old block is replaced only after the copy, so a failed allocation leaves the buffer as
    // it was.
    if (size < readCount_) throw EBufferedSocketException(kSizeLoss);
    if (size == readSize_) return;
    auto block = ZeroBlock(size);
    if (readCount_) std::memcpy(block.get(), readBuf_.get(), readCount_);
    readBuf_ = std::move(block);
    readSize_ = size;
}

void TBufferedSocketBase::SetWriteBufferSize(uint32_t size) {
    if (size < writeCount_) throw EBufferedSocketException(kSizeLoss);
    if (size == writeSize_) return;
    auto block = ZeroBlock(size);
    if (writeCount_) std::memcpy(block.get(), writeBuf_.get(), writeCount_);
    writeBuf_ = std::move(block);
    writeSize_ = size;
}

void TBufferedSocketBase::SetRecordSize(uint32_t size) {
    // A record has to fit both buffers, as it is read and written whole; a size equal to the
    // smaller buffer is accepted.
    if (size > writeSize_ || size > readSize_) throw EBufferedSocketException(kSizeLoss);
    recordSize_ = size;
}

// Pull-ups move only the bytes still valid: the cost follows the data.
void TBufferedSocketBase::PullUpReadBuffer(uint32_t n) {
    // The limit is the buffer's size, not the bytes held: an n between the two simply empties the
    // buffer. With 10 held, n = 4 moves 6 bytes to the front; n = 12 leaves none.
    if (n > readSize_) throw EBufferedSocketException("Cannot pull up buffer - amount to pull up larger than total buffer.");
    uint32_t rest = n < readCount_ ? readCount_ - n : 0;
    if (rest) std::memmove(readBuf_.get(), readBuf_.get() + n, rest);
    readCount_ = rest;
    if (readCount_ == 0) DoReadBufferEmpty();
}

void TBufferedSocketBase::PullUpWriteBuffer(uint32_t n) {
    if (n > writeSize_) throw EBufferedSocketException("Cannot pull up buffer - amount to pull up larger than total buffer.");
    uint32_t rest = n < writeCount_ ? writeCount_ - n : 0;
    if (rest) std::memmove(writeBuf_.get(), writeBuf_.get() + n, rest);
    writeCount_ = rest;
    // The count is already updated here, so a handler sees an empty buffer and may queue new data
    // at once.
    if (writeCount_ == 0) DoWriteBufferEmpty();
}

// ------------------------------------------------------------- transfers

int32_t TBufferedSocketBase::InternalRead(void* dest, uint32_t n) {
    // Asking for more than is held gives a short read, and the result tells how much was copied.
    if (n > readCount_) n = readCount_;
    if (n > 0) {
        std::memcpy(dest, readBuf_.get(), n);
        PullUpReadBuffer(n);
    }
    return static_cast<int32_t>(n);
}

int32_t TBufferedSocketBase::InternalReadToStream(TStream* stream, uint32_t n) {
    if (n > readCount_) n = readCount_;
    if (n > 0) {
        stream->Write(readBuf_.get(), static_cast<int32_t>(n));
        PullUpReadBuffer(n);
    }
    return static_cast<int32_t>(n);
}

bool TBufferedSocketBase::InternalReadBlock(void* dest, uint32_t n) {
    if (n > readSize_) throw EBufferedSocketException(kBlockTooBig);
    // All or nothing: an incomplete block returns false and consumes nothing, so the caller can
    // try again after more data arrives.
    if (n > readCount_) return false;
    if (n == 0) throw EBufferedSocketException("Cannot read block/record - size is zero.");
    std::memcpy(dest, readBuf_.get(), n);
    PullUpReadBuffer(n);
    return true;
}

bool TBufferedSocketBase::InternalReadRecord(void* dest) { return InternalReadBlock(dest, recordSize_); }

int32_t TBufferedSocketBase::InternalWrite(const void* src, uint32_t n) {
    // Only a request larger than the whole buffer throws; one larger than the free space is cut.
    // With 1000 of 1024 bytes used, writing 100 stores 24 and returns 24, and the caller must
    // offer the rest again.
    if (n > writeSize_) throw EBufferedSocketException(kWriteFull);
    if (n > WriteSpace()) n = WriteSpace();
    if (n == 0) return 0;
    std::memcpy(writeBuf_.get() + writeCount_, src, n);
    writeCount_ += n;
    if (writeCount_ == writeSize_) DoWriteBufferFull();
    return static_cast<int32_t>(n);
}

int32_t TBufferedSocketBase::InternalWriteFromStream(TStream* stream, uint32_t n) {
    if (n > writeSize_) throw EBufferedSocketException(kWriteFull);
    if (n > WriteSpace()) n = WriteSpace();
    if (n == 0) return 0;
    stream->Read(writeBuf_.get() + writeCount_, static_cast<int32_t>(n));
    writeCount_ += n;
    if (writeCount_ == writeSize_) DoWriteBufferFull();
    return static_cast<int32_t>(n);
}

bool TBufferedSocketBase::InternalWriteBlock(const void* src, uint32_t n) {
    // Checking the free space first means InternalWrite cannot cut the block short.
    if (n > WriteSpace()) throw EBufferedSocketException(kBlockTooBig);
    if (n == 0) return true;
    InternalWrite(src, n);
    return true;
}

bool TBufferedSocketBase::InternalWriteRecord(const void* src) { return InternalWriteBlock(src, recordSize_); }

// ---------------------------------------------------------------- network

void TBufferedSocketBase::HandleReset() {
    if (State() == net::TSocketState::Closing) return;  // the drain just ends
    DoDisconnect();
}

void TBufferedSocketBase::SendBuffer() {
    if (writeCount_ == 0) return;
    try {
        for (;;) {
            // The qualified call is needed because this class's own Send throws.
            int sent = net::TSocketBase::Send(writeBuf_.get(), writeCount_);
            if (sent <= 0) break;
            // Only the bytes accepted are dropped, so after a partial send the rest moves to the
            // front for the next turn. If this empties the buffer at the stream's end, it also
            // releases the stream and clears SendActive, which skips the refill below.
            PullUpWriteBuffer(static_cast<uint32_t>(sent));
            DoWriteBufferChange();
            if (SendActive) FillFromSendStream();
        }
    } catch (const net::ESockError& e) {
        if (e.Code != net::kErrConnReset) throw;
        HandleReset();
    }
}

int32_t TBufferedSocketBase::ReceiveOnce() {
    int got = net::TSocketBase::Recv(readBuf_.get() + readCount_, ReadSpace());
    if (got <= 0) return 0;
    readCount_ += static_cast<uint32_t>(got);
    DoReadBufferChange();
    if (RecvActive) DrainToRecvStream();
    return got;
}

int32_t TBufferedSocketBase::ReceiveChunk() {
    try {
        return ReceiveOnce();
    } catch (const net::ESockError& e) {
        if (e.Code != net::kErrConnReset) throw;
        HandleReset();
        return 0;
    }
}

void TBufferedSocketBase::RecvBuffer() {
    uint32_t total = 0;
    try {
        for (;;) {
            uint32_t want = ReadSpace();
            int got = ReceiveOnce();
            if (got <= 0) break;
            total += static_cast<uint32_t>(got);
            if (readCount_ >= readSize_) DoReadBufferFull();
            // A short read emptied the system's queue; new data brings a new
            // notification, so asking again would only meet "would block".
            if (!Connected() || static_cast<uint32_t>(got) < want || total >= kRecvQuantum || ReceiveHeld()) break;
        }
    } catch (const net::ESockError& e) {
        if (e.Code != net::kErrConnReset) throw;
        HandleReset();
    }
}

void TBufferedSocketBase::DoRead() {
    // While lingering, input is thrown away and the base class's read handling is bypassed.
    if (lingering_) {
        DiscardInput();
        return;
    }
    RecvBuffer();
    net::TStreamSocket::DoRead();
}

void TBufferedSocketBase::DoWrite() {
    if (lingering_) {
        // The remaining output is pushed out first, so that LingerStep sees what is left after
        // this attempt.
        SendBuffer();
        LingerStep();
        return;
    }
    SendBuffer();
    net::TStreamSocket::DoWrite();
}

void TBufferedSocketBase::DoDisconnect() {
    // A lingering socket is closed directly, without the base class's disconnect handling.
    if (lingering_) {
        Close();
        return;
    }
    net::TStreamSocket::DoDisconnect();
}

int TBufferedSocketBase::Send(const void*, uint32_t) {
    throw EBufferedSocketException("Recv or Send cannot be called on a buffered socket.");
}

int TBufferedSocketBase::Recv(void*, uint32_t) {
    throw EBufferedSocketException("Recv or Send cannot be called on a buffered socket.");
}

void TBufferedSocketBase::Close() {
    net::TStreamSocket::Close();
    // The base Close may leave the handle open, and then the timers must keep running; they are
    // cancelled only once the handle is gone. The streams are released either way.
    if (lingerTimer_ && Handle() < 0) {
        Owner()->Loop().CancelTimer(lingerTimer_);
        lingerTimer_ = 0;
    }
    if (ackTimer_ && Handle() < 0) {
        Owner()->Loop().CancelTimer(ackTimer_);
        ackTimer_ = 0;
    }
    ReleaseSendStream();
    ReleaseRecvStream();
}

// ----------------------------------------------------------------- events

void TBufferedSocketBase::DoReadBufferEmpty() {
    if (OnReadBufferEmpty) OnReadBufferEmpty(this);
}

void TBufferedSocketBase::DoReadBufferFull() {
    if (OnReadBufferFull) OnReadBufferFull(this);
    // The handler must make room by reading or by enlarging the buffer; if it is still full, or no
    // handler is set, this throws.
    if (readCount_ >= readSize_) throw EBufferedSocketException("Read buffer full, user did not flush");
}

void TBufferedSocketBase::DoWriteBufferEmpty() {
    // The file counts as sent when the stream is at its end and the last buffered byte has been
    // accepted by the socket. The stream is released before the event, so a handler can attach the
    // next one without it being released here.
    if (SendActive && SendStream && SendStream->Size() <= SendStream->Position()) {
        ReleaseSendStream();
        DoFileSent();
    }
    if (OnWriteBufferEmpty) OnWriteBufferEmpty(this);
}

void TBufferedSocketBase::DoWriteBufferFull() {
    if (OnWriteBufferFull) OnWriteBufferFull(this);
}

void TBufferedSocketBase::DoWriteBufferChange() {
    if (OnWriteBufferChange) OnWriteBufferChange(this);
}

void TBufferedSocketBase::DoReadBufferChange() {
    if (OnReadBufferChange) OnReadBufferChange(this);
}

void TBufferedSocketBase::DoFileSent() {
    if (OnFileSent) OnFileSent(this);
}

void TBufferedSocketBase::DoFileReceived() {
    if (OnFileReceived) OnFileReceived(this);
}

// ---------------------------------------------------------------- streams

void TBufferedSocketBase::AttachSendStream(TStream* stream, bool owned) {
    // Drops any earlier stream, deleting it if owned. A null stream therefore just detaches, while
    // a real one starts sending at once.
    ReleaseSendStream();
    SendStream = stream;
    SendStreamOwned = owned;
    SendActive = stream != nullptr;
    if (SendActive) {
        FillFromSendStream();
        SendBuffer();
    }
}

void TBufferedSocketBase::AttachRecvStream(TStream* stream, bool owned, int32_t expected) {
    ReleaseRecvStream();
    RecvStream = stream;
    RecvStreamOwned = owned;
    // This is the stream position at which reception ends, not a byte count from here: a stream
    // already at 100 with 500 expected takes 400 bytes.
    RecvExpected = expected;
    RecvActive = stream != nullptr;
}

void TBufferedSocketBase::FillFromSendStream() {
    if (!SendStream) return;
    int64_t rest = SendStream->Size() - SendStream->Position();
    if (rest < 0) rest = 0;
    // Capping at the free space keeps the write below from throwing: with 5000 bytes left and 1024
    // free, 1024 are taken.
    if (rest > WriteSpace()) rest = WriteSpace();
    InternalWriteFromStream(SendStream, static_cast<uint32_t>(rest));
}

void TBufferedSocketBase::DrainToRecvStream() {
    if (!RecvStream) return;
    int64_t want = RecvExpected - RecvStream->Position();
    if (want < 0) want = 0;
    // Bytes beyond the expected end stay in the read buffer for ordinary reads.
    if (want > readCount_) want = readCount_;
    InternalReadToStream(RecvStream, static_cast<uint32_t>(want));
    // The pointer is tested again because the read above can fire OnReadBufferEmpty, whose handler
    // may have released the stream.
    if (RecvStream && RecvStream->Position() == RecvExpected) {
        ReleaseRecvStream();
        DoFileReceived();
    }
}

void TBufferedSocketBase::ReleaseSendStream() {
    // Clearing the pointer afterwards makes a second release harmless, as when Close follows a
    // finished transfer.
    if (SendStream && SendStreamOwned) delete SendStream;
    SendStream = nullptr;
    SendActive = false;
}

void TBufferedSocketBase::ReleaseRecvStream() {
    if (RecvStream && RecvStreamOwned) delete RecvStream;
    RecvStream = nullptr;
    RecvActive = false;
}

}  // namespace buffsock
