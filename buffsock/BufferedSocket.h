#pragma once
// A stream socket with a fixed-size read buffer and write buffer.
//
//   read buffer                                write buffer
//   +-----------------+---------------+        +------------------+-------------+
//   | ReadCount bytes | ReadSpace     |        | WriteCount bytes | WriteSpace  |
//   +-----------------+---------------+        +------------------+-------------+
//   0    user reads <-  <- receives            0  sends <-          <- user writes
//
// Both are linear: valid bytes sit at 0..count-1, arrive at count and leave
// from 0; taking N bytes from the front pulls the rest up. Every change is
// reported through the eight buffer events.
// Invariants: ReadCount <= ReadBufferSize, WriteCount <= WriteBufferSize.

#include "net/SockError.h"
#include "net/Socket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace buffsock {

class TBufferedSocketBase;

using TBufferedSocketNotifyEvent = std::function<void(TBufferedSocketBase* socket)>;

class EBufferedSocketException : public net::Exception {
public:
    using net::Exception::Exception;
};

// What the stream transfers need of a stream.
class TStream {
public:
    virtual ~TStream() = default;
    virtual int64_t Size() const = 0;
    virtual int64_t Position() const = 0;
    virtual int32_t Read(void* buf, int32_t n) = 0;
    virtual int32_t Write(const void* buf, int32_t n) = 0;
};

class TBufferedSocketBase : public net::TStreamSocket {
public:
    explicit TBufferedSocketBase(net::TSockCtrl* owner);
    ~TBufferedSocketBase() override;

    TBufferedSocketNotifyEvent OnWriteBufferEmpty;
    TBufferedSocketNotifyEvent OnWriteBufferFull;
    TBufferedSocketNotifyEvent OnReadBufferEmpty;
    TBufferedSocketNotifyEvent OnReadBufferFull;
    TBufferedSocketNotifyEvent OnWriteBufferChange;
    TBufferedSocketNotifyEvent OnReadBufferChange;
    TBufferedSocketNotifyEvent OnFileSent;
    TBufferedSocketNotifyEvent OnFileReceived;

    bool SendStreamOwned = false;
    bool RecvStreamOwned = false;
    bool SendActive = false;
    bool RecvActive = false;
    TStream* RecvStream = nullptr;
    TStream* SendStream = nullptr;
    int32_t RecvExpected = 0;

    uint32_t ReadBufferSize() const { return readSize_; }
    uint32_t WriteBufferSize() const { return writeSize_; }
    uint32_t ReadCount() const { return readCount_; }
    uint32_t WriteCount() const { return writeCount_; }
    uint32_t RecordSize() const { return recordSize_; }
    uint32_t ReadSpace() const { return readSize_ - readCount_; }
    uint32_t WriteSpace() const { return writeSize_ - writeCount_; }
    const uint8_t* ReadData() const { return readBuf_.get(); }
    const uint8_t* WriteData() const { return writeBuf_.get(); }

    void SetReadBufferSize(uint32_t size);
    void SetWriteBufferSize(uint32_t size);
    void SetRecordSize(uint32_t size);
    void PullUpReadBuffer(uint32_t n);
    void PullUpWriteBuffer(uint32_t n);
    uint32_t FindDelimiter(uint32_t start, const std::string& delimiter) const;
    void ReleaseSendStream();
    void ReleaseRecvStream();
    void FillFromSendStream();
    void DrainToRecvStream();
    // Attach a stream transfer; an owned stream is freed on release.
    void AttachSendStream(TStream* stream, bool owned);
    void AttachRecvStream(TStream* stream, bool owned, int32_t expected);

    virtual void DoReadBufferEmpty();
    virtual void DoReadBufferFull();
    virtual void DoWriteBufferEmpty();
    virtual void DoWriteBufferFull();
    virtual void DoWriteBufferChange();
    virtual void DoReadBufferChange();
    virtual void DoFileSent();
    virtual void DoFileReceived();

    virtual bool ReadLine(std::string& s, const std::string& delimiter, bool keepDelimiter);
    virtual bool WriteLine(const std::string& text, const std::string& delimiter);
    virtual bool ReadLineZ(char* buffer, int32_t size, const std::string& delimiter, bool keepDelimiter);
    virtual bool WriteLineZ(const char* text, const std::string& delimiter);
    virtual void SendBuffer();
    virtual void RecvBuffer();
    // One receive into the read buffer's free space, as one turn of
    // RecvBuffer without its full-buffer event: for a caller that passes
    // each chunk on itself. A reset is the disconnect, as there. Returns
    // the bytes it brought.
    int32_t ReceiveChunk();

    // Sends what is queued, then closes the sending direction and discards
    // input until the peer ends or the deadline passes, then closes. Closing
    // with unread input would reset the connection and lose the queue.
    // No owner event fires for the socket meanwhile.
    void CloseAfterFlush(std::chrono::milliseconds deadline);
    bool Lingering() const { return lingering_; }
    // The same, but the end is a reset, once the peer has acknowledged
    // every byte (a reset drops what it has not): the peer gets them all
    // and then learns that the stream broke. At the deadline, or when the
    // peer ends first, it resets at once. Also turns a flush already under
    // way into one that ends so.
    void ResetAfterFlush(std::chrono::milliseconds deadline);
    bool Resetting() const { return resetting_; }
    // The peer has ended its sending direction already: a close after
    // flush then closes as soon as the flush is done.
    void SetPeerEnded() { peerEnded_ = true; }

    void DoRead() override;
    void DoWrite() override;
    void DoDisconnect() override;
    int Send(const void* buf, uint32_t n) override;
    int Recv(void* buf, uint32_t n) override;
    void Close() override;

    // One read notification receives at most this much, so one busy socket
    // leaves room for the others; the rest brings another notification.
    static constexpr uint32_t kRecvQuantum = 32768;

protected:
    virtual int32_t InternalRead(void* dest, uint32_t n);
    virtual int32_t InternalReadToStream(TStream* stream, uint32_t n);
    virtual bool InternalReadBlock(void* dest, uint32_t n);
    virtual bool InternalReadRecord(void* dest);
    virtual int32_t InternalWrite(const void* src, uint32_t n);
    virtual int32_t InternalWriteFromStream(TStream* stream, uint32_t n);
    virtual bool InternalWriteBlock(const void* src, uint32_t n);
    virtual bool InternalWriteRecord(const void* src);

    uint32_t DrainSlack() const override { return readSize_; }
    // A subclass holds further receives back (flow control): checked after
    // every chunk of a receive loop.
    virtual bool ReceiveHeld() const { return false; }
    // A socket its own disconnect handler set to close after flush closes
    // itself once the flush is done.
    bool StaysOpenAfterDisconnect() const override { return lingering_; }

private:
    // The receive of one turn, errors raised.
    int32_t ReceiveOnce();
    // A reset met inside SendBuffer or RecvBuffer is an orderly disconnect;
    // a socket already closing is not disconnected twice.
    void HandleReset();
    void LingerStep();
    void DiscardInput();

    std::unique_ptr<uint8_t[]> readBuf_;
    std::unique_ptr<uint8_t[]> writeBuf_;
    uint32_t readSize_ = 1024;
    uint32_t writeSize_ = 1024;
    uint32_t readCount_ = 0;
    uint32_t writeCount_ = 0;
    uint32_t recordSize_ = 16;
    bool lingering_ = false;
    bool shutdownSent_ = false;
    bool peerEnded_ = false;
    bool resetting_ = false;
    net::TimerId lingerTimer_ = 0;
    net::TimerId ackTimer_ = 0;
};

class TBufferedSocket : public TBufferedSocketBase {
public:
    using TBufferedSocketBase::TBufferedSocketBase;

    virtual int32_t Read(void* dest, uint32_t n) { return InternalRead(dest, n); }
    virtual int32_t ReadToStream(TStream* stream, uint32_t n) { return InternalReadToStream(stream, n); }
    virtual bool ReadBlock(void* dest, uint32_t n) { return InternalReadBlock(dest, n); }
    virtual bool ReadRecord(void* dest) { return InternalReadRecord(dest); }
    virtual int32_t Write(const void* src, uint32_t n) { return InternalWrite(src, n); }
    virtual int32_t WriteFromStream(TStream* stream, uint32_t n) { return InternalWriteFromStream(stream, n); }
    virtual bool WriteBlock(const void* src, uint32_t n) { return InternalWriteBlock(src, n); }
    virtual bool WriteRecord(const void* src) { return InternalWriteRecord(src); }
};

}  // namespace buffsock
