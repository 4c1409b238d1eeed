/*
 * Puts a SOCKS4 exchange between the base client's connect event and the owner's OnConnect.
 * SocksHandshake builds and sends the request, hides the owner's handlers and starts the deadline;
 * from then on Notify steers read and close events of the current handle to ReadReply and Fail.
 * Each way out runs StopHandshake before the final report, so the owner has its handlers back when
 * it hears of a grant or a failure. Without chaining, the connect event goes straight to
 * Established.
 */
#include "socks/SocksClient.h"

#include "net/Convert.h"
#include "net/Resolver.h"
#include "socks/Socks4.h"

#include <cstring>

namespace socks {

// While the handshake waits, the owner's handlers are out of the way: the
// reply bytes and a drop of the connection are the handshake's business.
class TBinarySocksClient::HiddenFromOwner {
public:
    // Both references must outlive this object, as the destructor writes through them. A
    // moved-from handler has no promised value, so each is set to null; null later means that the
    // owner assigned nothing in between.
    HiddenFromOwner(net::TSockCtrl& c, buffsock::TBufferedSocketBase& s) : c_(c), s_(s) {
        read_ = std::move(c_.OnRead);
        disconnect_ = std::move(c_.OnDisconnect);
        c_.OnRead = nullptr;
        c_.OnDisconnect = nullptr;
        for (int i = 0; i < 8; ++i) {
            saved_[i] = std::move(*Event(i));
            *Event(i) = nullptr;
        }
    }
    // A handler the owner assigned meanwhile stays.
    ~HiddenFromOwner() {
        if (!c_.OnRead) c_.OnRead = std::move(read_);
        if (!c_.OnDisconnect) c_.OnDisconnect = std::move(disconnect_);
        for (int i = 0; i < 8; ++i)
            if (!*Event(i)) *Event(i) = std::move(saved_[i]);
    }
    HiddenFromOwner(const HiddenFromOwner&) = delete;
    HiddenFromOwner& operator=(const HiddenFromOwner&) = delete;

private:
    // The fixed order ties saved_[i] to the same event when saving and when restoring. i runs from
    // 0 to 7.
    buffsock::TBufferedSocketNotifyEvent* Event(int i) {
        buffsock::TBufferedSocketNotifyEvent* all[8] = {
            &s_.OnWriteBufferEmpty, &s_.OnWriteBufferFull,   &s_.OnReadBufferEmpty,  &s_.OnReadBufferFull,
            &s_.OnWriteBufferChange, &s_.OnReadBufferChange, &s_.OnFileSent,         &s_.OnFileReceived};
        return all[i];
    }
    net::TSockCtrl& c_;
    buffsock::TBufferedSocketBase& s_;
    net::TSocketEvent read_;
    net::TSocketEvent disconnect_;
    buffsock::TBufferedSocketNotifyEvent saved_[8];
};

namespace {

// Only the low eight bits are kept, so "300" would give 44; text that is not a number throws.
uint8_t AddressByte(const std::string& part) {
    auto v = net::TextToInt(part);
    if (!v) throw net::Exception("'" + part + "' is not a valid integer value");
    return static_cast<uint8_t>(*v & 0xff);
}

}  // namespace

// The base's connect event is taken for the handshake. The owner's OnConnect is a separate member
// hiding that name, and is called only from Established.
TBinarySocksClient::TBinarySocksClient(net::EventLoop& loop) : buffsock::TBinaryClient(loop) {
    TSockCtrl::OnConnect = [this](net::TSockCtrl* sender, net::TSocketBase* socket) { SocksHandshake(sender, socket); };
}

// The wait must end while the base part and its socket exist: hidden_ refers to both, and the
// timer's handler holds this.
TBinarySocksClient::~TBinarySocksClient() { StopHandshake(); }

// Ignored while the socket is connected. The base's address and port are left as they are until
// Open picks them.
void TBinarySocksClient::SetUseSocks(bool v) {
    if (socket_ && socket_->Connected()) return;
    useSocks_ = v;
}

void TBinarySocksClient::SetAddress(const std::string& text) {
    destAddress_ = text.substr(0, 255);
    TBinaryClient::SetAddress(useSocks_ ? socksAddress_ : destAddress_);
}

void TBinarySocksClient::SetPort(const std::string& text) {
    destPort_ = text.substr(0, 255);
    TBinaryClient::SetPort(useSocks_ ? socksPort_ : destPort_);
}

// A handshake left from an earlier socket ends first. The target is then chosen again, since the
// chaining flag or the upstream's address may have changed after SetAddress and SetPort.
void TBinarySocksClient::Open(net::TSocketClass c) {
    StopHandshake();
    if (useSocks_) {
        TBinaryClient::SetPort(socksPort_);
        TBinaryClient::SetAddress(socksAddress_);
    } else {
        TBinaryClient::SetPort(destPort_);
        TBinaryClient::SetAddress(destAddress_);
    }
    TBinaryClient::Open(c);
}

// May be called at any time, also with no handshake running. A timer that has fired sets deadline_
// to 0 itself, so only a pending one is cancelled here.
void TBinarySocksClient::StopHandshake() {
    handshaking_ = false;
    hidden_.reset();
    if (deadline_) {
        Loop().CancelTimer(deadline_);
        deadline_ = 0;
    }
}

// Data that came right behind the reply is already in the buffer and may bring no further read
// event, so OnRead is called for it by hand.
void TBinarySocksClient::Established(net::TSocketBase* socket) {
    if (OnConnect) OnConnect(this, socket);
    auto* b = dynamic_cast<buffsock::TBufferedSocketBase*>(socket);
    if (b && b->ReadCount() != 0 && TSockCtrl::OnRead) TSockCtrl::OnRead(this, socket);
}

std::array<uint8_t, 4> TBinarySocksClient::DestinationBytes() {
    std::string dotted = destAddress_;
    // Short forms ("10.1", "167772161") go as the address they stand for.
    if (auto given = net::DottedToAddr(destAddress_)) {
        // Both examples above become 10.0.0.1.
        dotted = net::AddrText(*given);
    } else {
        in_addr a{};
        int err = LookupHost(destAddress_, a);
        if (err != 0) net::RaiseSockError("Error %d (%s) finding address for host", err);
        dotted = net::AddrText(a);
    }
    // Four numbers: the first three end before the next dot, the last is the rest.
    std::array<uint8_t, 4> addr{};
    size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        size_t dot = dotted.find('.', from);
        std::string part = dotted.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        addr[i] = AddressByte(part);
        from = dot == std::string::npos ? dotted.size() : dot + 1;
    }
    addr[3] = AddressByte(dotted.substr(from));
    return addr;
}

// Also entered for a failed connect, which Established passes on. The name lookup and the cast can
// throw, so they come before handshaking_ is set.
void TBinarySocksClient::SocksHandshake(net::TSockCtrl*, net::TSocketBase* socket) {
    if (!socket->Connected() || !useSocks_) {
        Established(socket);
        return;
    }
    uint16_t port;
    // A number keeps its low 16 bits: 65616 goes out as 80. Other text, and -1, is looked up as a
    // service name.
    auto v = net::TextToInt(destPort_);
    if (v && *v != -1) port = static_cast<uint16_t>(static_cast<uint32_t>(*v) & 0xffff);
    else port = static_cast<uint16_t>(net::ServicePort(destPort_, Protocol()));
    std::vector<uint8_t> request;
    if (socks4a_ && !destAddress_.empty() && !net::DottedToAddr(destAddress_)) {
        request = ConnectRequest4a(port, destAddress_);
    } else {
        auto r = ConnectRequest(port, DestinationBytes());
        if (bind_) r[1] = kBind;
        request.assign(r.begin(), r.end());
    }
    bindListening_ = false;
    auto* b = dynamic_cast<buffsock::TBufferedSocket*>(socket);
    if (!b) throw net::Exception("Invalid class typecast");
    handshaking_ = true;
    // Must precede the write, so that buffer events raised by the request do not reach the owner.
    hidden_ = std::make_unique<HiddenFromOwner>(*this, *b);
    // A TimeOut of zero or less gives 30 seconds.
    int32_t seconds = TimeOut() > 0 ? TimeOut() : 30;
    deadline_ = Loop().AddTimer(std::chrono::seconds(seconds), false, [this] {
        deadline_ = 0;
        if (handshaking_) Fail(true);
    });
    b->Write(request.data(), static_cast<uint32_t>(request.size()));
    b->SendBuffer();
    // A reset met while sending ends the handshake at once.
    if (!b->Connected()) {
        StopHandshake();
        if (OnSocksFailed) OnSocksFailed(this, b);
    }
}

void TBinarySocksClient::ReadReply() {
    auto* s = dynamic_cast<buffsock::TBufferedSocket*>(socket_.get());
    if (!s) return;
    uint8_t reply[kReplySize];
    if (s->Connected()) {
        try {
            s->RecvBuffer();
        } catch (const buffsock::EBufferedSocketException&) {
            // A full buffer with the reply in it: the rest waits in the system.
            if (s->ReadCount() < kReplySize) throw;
        }
    }
    // If the handshake ended during the read, there is nothing left to judge or report.
    if (!handshaking_) return;
    if (s->Connected() && s->ReadCount() < kReplySize) return;  // wait for more
    int32_t got = s->Read(reply, kReplySize);
    if (!s->Connected() || !IsGrant(reply, static_cast<size_t>(got))) {
        // Closed while the owner's handlers are still aside, so they see neither the reply bytes
        // nor the drop.
        s->Close();
        StopHandshake();
    }
    if (!handshaking_) {
        if (OnSocksFailed) OnSocksFailed(this, s);
        return;
    }
    if (bind_ && !bindListening_) {
        // The upstream listens; the peer's connection is the grant.
        bindListening_ = true;
        // The second wait gets its full bindTimeOut_, whatever the first one used up.
        if (deadline_) Loop().CancelTimer(deadline_);
        deadline_ = Loop().AddTimer(std::chrono::seconds(bindTimeOut_), false, [this] {
            deadline_ = 0;
            if (handshaking_) Fail(true);
        });
        // reply is a local array: the handler must copy what it wants to keep. It may also close
        // the socket, hence the checks that follow.
        if (OnBindListening) OnBindListening(this, s, reply);
        // The second reply may have arrived together with the first, without another event to
        // come. The nested call goes no deeper, since bindListening_ is now set.
        if (handshaking_ && s->Connected() && s->ReadCount() >= kReplySize) ReadReply();
        return;
    }
    // Bytes 2 to 7 of the reply, after version and result. They are copied before Established, so
    // OnConnect can already read BindPeer.
    if (bind_) std::memcpy(bindPeer_, reply + 2, sizeof bindPeer_);
    StopHandshake();
    Established(s);
}

void TBinarySocksClient::Fail(bool timedOut) {
    auto* s = dynamic_cast<buffsock::TBufferedSocket*>(socket_.get());
    // Closed by its owner meanwhile: cancelled, nothing more is reported.
    if (!s || s->Handle() < 0) {
        StopHandshake();
        return;
    }
    s->Close();
    // The handlers return after the Close and before the reports; on a timeout OnTimeOut comes
    // first, then OnSocksFailed.
    StopHandshake();
    // The owner can tell a silent upstream from one that refused.
    if (timedOut) s->LastError = net::kErrTimedOut;
    if (timedOut && TSockCtrl::OnTimeOut) TSockCtrl::OnTimeOut(this, s);
    if (OnSocksFailed) OnSocksFailed(this, s);
}

// A close during the wait becomes a failed handshake and does not reach the base. Events of
// another handle, or of another kind, still do.
void TBinarySocksClient::Notify(int handle, unsigned event, int error) {
    if (!handshaking_ || !socket_ || handle != socket_->Handle()) {
        TBinaryClient::Notify(handle, event, error);
        return;
    }
    socket_->LastError = error;
    if (event == net::FD_READ) {
        ReadReply();
    } else if (event == net::FD_CLOSE) {
        Fail(false);
    } else {
        TBinaryClient::Notify(handle, event, error);
    }
}

// The serial tells the current socket from an earlier one, which a handle could not, as the system
// reuses handle numbers.
void TBinarySocksClient::SocketClosed(uint64_t serial) {
    // Closed by someone else while waiting: the handshake is cancelled.
    if (handshaking_ && socket_ && socket_->Serial() == serial) StopHandshake();
    TBinaryClient::SocketClosed(serial);
}

}  // namespace socks
