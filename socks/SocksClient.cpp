#include "socks/SocksClient.h"

#include "net/Convert.h"
#include "net/Address.h"
#include "net/Resolver.h"
#include "net/SockError.h"
#include "socks/Socks4.h"

#include <algorithm>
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

TBinarySocksClient::~TBinarySocksClient() {
    *alive_ = false;
    StopHandshake();
}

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

void TBinarySocksClient::Open(net::TSocketClass c) {
    StopHandshake();
    LocalAddress = sourceAddress_;
    failureText_.clear();
    failedHop_ = 0;
    failureError_ = 0;
    if (!chain_.empty()) {
        TBinaryClient::SetPort(chain_[0].port);
        TBinaryClient::SetAddress(chain_[0].host);
    } else if (useSocks_) {
        TBinaryClient::SetPort(socksPort_);
        TBinaryClient::SetAddress(socksAddress_);
    } else {
        TBinaryClient::SetPort(destPort_);
        TBinaryClient::SetAddress(destAddress_);
    }
    TBinaryClient::Open(c);
}

void TBinarySocksClient::StopHandshake() {
    handshaking_ = false;
    hidden_.reset();
    step_.reset();
    if (deadline_) {
        Loop().CancelTimer(deadline_);
        deadline_ = 0;
    }
}

void TBinarySocksClient::Established(net::TSocketBase* socket) {
    std::shared_ptr<bool> alive = alive_;
    if (OnConnect) OnConnect(this, socket);
    if (!*alive) return;  // freed by its owner, socket and all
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

uint16_t TBinarySocksClient::DestinationPort(const std::string& text) {
    auto v = net::TextToInt(text);
    if (v && *v != -1) return static_cast<uint16_t>(static_cast<uint32_t>(*v) & 0xffff);
    return static_cast<uint16_t>(net::ServicePort(text, Protocol()));
}

void TBinarySocksClient::SocksHandshake(net::TSockCtrl*, net::TSocketBase* socket) {
    if (!socket->Connected() && !chain_.empty()) {
        failureText_ = "cannot connect: " + net::SockErrorDesc(socket->LastError);
        failureError_ = socket->LastError;
    }
    if (!socket->Connected() || (!useSocks_ && chain_.empty())) {
        Established(socket);
        return;
    }
    if (!chain_.empty()) {
        auto* b = dynamic_cast<buffsock::TBufferedSocket*>(socket);
        if (!b) throw net::Exception("Invalid class typecast");
        StartChain(b);
        return;
    }
    uint16_t port = DestinationPort(destPort_);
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
    hidden_ = std::make_unique<HiddenFromOwner>(*this, *b);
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
    if (!handshaking_) return;
    if (s->Connected() && s->ReadCount() < kReplySize) return;  // wait for more
    int32_t got = s->Read(reply, kReplySize);
    if (!s->Connected() || !IsGrant(reply, static_cast<size_t>(got))) {
        if (!s->Connected()) failureText_ = "closed the connection";
        else if (got >= 2 && reply[0] == 0) failureText_ = "refused";
        else failureText_ = "not a SOCKS4 reply";
        failureError_ = net::kErrRefused;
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
        if (deadline_) Loop().CancelTimer(deadline_);
        deadline_ = Loop().AddTimer(std::chrono::seconds(bindTimeOut_), false, [this] {
            deadline_ = 0;
            if (handshaking_) Fail(true);
        });
        if (OnBindListening) OnBindListening(this, s, reply);
        if (handshaking_ && s->Connected() && s->ReadCount() >= kReplySize) ReadReply();
        return;
    }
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
    failedHop_ = hop_;
    failureText_ = timedOut ? "no answer" : "closed the connection";
    failureError_ = timedOut ? net::kErrTimedOut : net::kErrConnReset;
    if (!chain_.empty()) s->LastError = failureError_;
    StopHandshake();
    // The owner can tell a silent upstream from one that refused.
    if (timedOut) s->LastError = net::kErrTimedOut;
    if (timedOut && TSockCtrl::OnTimeOut) TSockCtrl::OnTimeOut(this, s);
    if (OnSocksFailed) OnSocksFailed(this, s);
}

void TBinarySocksClient::Notify(int handle, unsigned event, int error) {
    if (!handshaking_ || !socket_ || handle != socket_->Handle()) {
        TBinaryClient::Notify(handle, event, error);
        return;
    }
    socket_->LastError = error;
    if (!chain_.empty() && (event == net::FD_READ || event == net::FD_CLOSE)) {
        // A reply and the close behind it: the reply says why. A grant with
        // the close behind it still hands the close on to the owner, if
        // the owner kept the component.
        std::shared_ptr<bool> alive = alive_;
        bool closing = event == net::FD_CLOSE;
        ReadChain(closing);
        if (closing && *alive && !handshaking_ && socket_ && socket_->Handle() == handle)
            TBinaryClient::Notify(handle, event, error);
    } else if (event == net::FD_READ) {
        ReadReply();
    } else if (event == net::FD_CLOSE) {
        Fail(false);
    } else {
        TBinaryClient::Notify(handle, event, error);
    }
}

void TBinarySocksClient::StartChain(buffsock::TBufferedSocket* b) {
    handshaking_ = true;
    hidden_ = std::make_unique<HiddenFromOwner>(*this, *b);
    int32_t seconds = TimeOut() > 0 ? TimeOut() : 30;
    deadline_ = Loop().AddTimer(std::chrono::seconds(seconds), false, [this] {
        deadline_ = 0;
        if (handshaking_) Fail(true);
    });
    hop_ = 0;
    BeginHop(b);
}

bool TBinarySocksClient::BeginHop(buffsock::TBufferedSocket* b) {
    const THop& hop = chain_[hop_];
    bool last = hop_ + 1 == chain_.size();
    TTarget target{last ? destAddress_ : chain_[hop_ + 1].host,
                   DestinationPort(last ? destPort_ : chain_[hop_ + 1].port)};
    if (!PassesNames(hop.kind) && !target.host.empty() && !net::ParseIpLiteral(target.host)) {
        // Short forms ("10.1") go as the address they stand for.
        in_addr a{};
        if (auto given = net::DottedToAddr(target.host)) {
            a = *given;
        } else {
            // The wait runs the loop: the deadline may end the handshake,
            // and its owner free the component, meanwhile.
            std::shared_ptr<bool> alive = alive_;
            int err = LookupHost(target.host, a);
            if (!*alive || !handshaking_) return false;
            if (err != 0) {
                ChainFailed(b, "cannot resolve " + target.host, net::kErrHostNotFound);
                return false;
            }
        }
        target.host = net::AddrText(a);
    }
    step_ = MakeHandshake(hop, target);
    TFeed f = step_->Begin();
    if (f.status == TStatus::Failed) {
        ChainFailed(b, step_->FailureText(), step_->Error());
        return false;
    }
    return Put(b, f.send);
}

// Sends bytes whole; the write buffer may hold less than a long request.
bool TBinarySocksClient::Put(buffsock::TBufferedSocket* b, const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size() && b->Connected()) {
        size_t room = std::min<size_t>(bytes.size() - off, b->WriteSpace());
        int32_t n = b->Write(bytes.data() + off, static_cast<uint32_t>(room));
        off += static_cast<size_t>(n);
        size_t before = b->WriteCount();
        b->SendBuffer();
        if (n == 0 && b->WriteCount() == before) break;
    }
    if (b->Connected() && off == bytes.size()) return true;
    if (handshaking_) ChainFailed(b, "closed the connection", net::kErrConnReset);
    return false;
}

void TBinarySocksClient::ReadChain(bool closing) {
    auto* s = dynamic_cast<buffsock::TBufferedSocket*>(socket_.get());
    if (!s) return;
    if (s->Connected()) {
        try {
            s->RecvBuffer();
        } catch (const buffsock::EBufferedSocketException&) {
            // A full buffer: the handshake takes its part first.
            if (s->ReadCount() == 0) throw;
        }
    }
    while (handshaking_) {
        TFeed f = step_->Feed(s->ReadData(), s->ReadCount());
        if (f.used) s->PullUpReadBuffer(static_cast<uint32_t>(f.used));
        if (f.status == TStatus::Failed) {
            ChainFailed(s, step_->FailureText(), step_->Error());
            return;
        }
        if (!f.send.empty() && !Put(s, f.send)) return;
        if (f.status == TStatus::More) {
            if (closing || !s->Connected()) ChainFailed(s, "closed the connection", net::kErrConnReset);
            else if (s->ReadCount() == s->ReadBufferSize()) ChainFailed(s, "answer too long", net::kErrRefused);
            return;
        }
        if (++hop_ == chain_.size()) {
            StopHandshake();
            Established(s);
            return;
        }
        if (!BeginHop(s)) return;
    }
}

void TBinarySocksClient::ChainFailed(buffsock::TBufferedSocket* b, const std::string& text, int error) {
    failureText_ = text;
    failedHop_ = hop_;
    failureError_ = error;
    b->Close();
    StopHandshake();
    b->LastError = error;
    if (OnSocksFailed) OnSocksFailed(this, b);
}

// The serial tells the current socket from an earlier one, which a handle could not, as the system
// reuses handle numbers.
void TBinarySocksClient::SocketClosed(uint64_t serial) {
    // Closed by someone else while waiting: the handshake is cancelled.
    if (handshaking_ && socket_ && socket_->Serial() == serial) StopHandshake();
    TBinaryClient::SocketClosed(serial);
}

}  // namespace socks
