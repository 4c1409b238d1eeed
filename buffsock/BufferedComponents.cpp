/*
 * Lets the client and server bases build their sockets as usual, then passes the result through
 * one shared Equip before returning ownership to the caller. A socket of the wrong type ends
 * creation with an exception, and the unique_ptr frees it.
 */
#include "buffsock/BufferedComponents.h"

namespace buffsock {

void TBufferedSettings::Equip(net::TSocketBase* s) const {
    auto* b = dynamic_cast<TBufferedSocketBase*>(s);
    if (!b) throw net::Exception("Invalid class typecast");
    b->OnWriteBufferEmpty = OnWriteBufferEmpty;
    b->OnReadBufferEmpty = OnReadBufferEmpty;
    b->OnWriteBufferFull = OnWriteBufferFull;
    b->OnReadBufferFull = OnReadBufferFull;
    b->OnWriteBufferChange = OnWriteBufferChange;
    b->OnReadBufferChange = OnReadBufferChange;
    b->OnFileSent = OnFileSent;
    b->OnFileReceived = OnFileReceived;
    b->SetReadBufferSize(ReadBufferSize);
    b->SetWriteBufferSize(WriteBufferSize);
    // Comes last because it is checked against both buffer sizes: a record of 2048 fits buffers of
    // 4096, but not those of 1024 a socket starts with.
    b->SetRecordSize(RecordSize);
}

TBufferedClientBase::TBufferedClientBase(net::EventLoop& loop) : net::TCustomClientSocket(loop) {}

std::unique_ptr<net::TSocketBase> TBufferedClientBase::CreateSocket() {
    auto s = net::TCustomClientSocket::CreateSocket();
    Equip(s.get());
    return s;
}

TBufferedServerBase::TBufferedServerBase(net::EventLoop& loop) : net::TCustomBasicServerSocket(loop) {}

std::unique_ptr<net::TSocketBase> TBufferedServerBase::CreateSocket() {
    auto s = net::TCustomBasicServerSocket::CreateSocket();
    Equip(s.get());
    return s;
}

}  // namespace buffsock
