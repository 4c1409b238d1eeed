#include "net/ClientSocket.h"

#include "net/SockError.h"

#include <cerrno>
#include <sys/socket.h>

namespace net {

namespace {

// Refusals the system may give at once; they still complete from the loop.
bool CompletesLater(int err) {
    return err == ECONNREFUSED || err == ETIMEDOUT || err == ENETUNREACH || err == EHOSTUNREACH || err == ECONNRESET;
}

}  // namespace

void TCustomClientSocket::Open(TSocketClass c) {
    if (socket_ && socket_->Connected()) throw ESockError("Socket Already opened", 0);
    if (c != socketClass_) {
        int32_t tag = socket_ ? socket_->Tag : 0;
        socket_.reset();
        socketClass_ = c;
        socket_ = CreateSocket();
        socket_->Tag = tag;
    }
    TSocketBase* s = Socket();
    if (s->Connected()) RaiseSockError("", kErrIsConnected);
    s->CreateHandle();
    s->DoInfo(kInfoSocketCreated);
    target_ = Resolve();
    unsigned mask = FD_CONNECT | FD_CLOSE;
    if (Options & csoRead) mask |= FD_READ;
    if (Options & csoWrite) mask |= FD_WRITE;
    if (Options & csoOOB) mask |= FD_OOB;
    s->Watch(mask, true, false);
    try {
        StartTimeOut();
        s->DoInfo(kInfoConnecting);
        int err = 0;
        // The old platform refuses the any-address; Linux would reach this host.
        if (target_.sin_addr.s_addr == 0) {
            err = EADDRNOTAVAIL;
        } else if (::connect(s->Handle(), reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
            err = errno;
            if (err == EINPROGRESS || err == EINTR) err = 0;
        }
        if (err != 0 && CompletesLater(err)) {
            Loop().FailConnect(s->Registration(), ErrnoToSock(err));
        } else if (err != 0) {
            s->LastError = ErrnoToSock(err);
            s->Close();
            RaiseSockError("Error %d (%s) connecting", ErrnoToSock(err));
        }
    } catch (...) {
        StopTimeOut();
        throw;
    }
}

void TCustomClientSocket::CloseConnection() {
    StopTimeOut();
    if (socket_) socket_->Close();
}

void TCustomClientSocket::CompleteConnection() {
    StopTimeOut();
    TSocketBase* s = socket_.get();
    if (s->LastError == 0) {
        s->SetPeer(target_);
        s->SetState(TSocketState::Connected);
        s->DoInfo(kInfoConnected);
    }
    s->DoConnect();
}

void TCustomClientSocket::Notify(int handle, unsigned event, int error) {
    if (!socket_ || socket_->Handle() < 0 || handle != socket_->Handle()) return;
    TSocketBase* s = socket_.get();
    s->LastError = error;
    switch (event) {
    case FD_READ:
        if (!s->Connected() && s->State() != TSocketState::Closing) CompleteConnection();
        s->DoRead();
        break;
    case FD_WRITE:
        s->DoWrite();
        break;
    case FD_CONNECT:
        if (!s->Connected()) CompleteConnection();
        break;
    case FD_CLOSE:
        if (s->Connected()) StopTimeOut();
        s->DoDisconnect();
        break;
    default:
        break;
    }
}

}  // namespace net
