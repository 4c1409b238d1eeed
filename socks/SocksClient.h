#pragma once
// A buffered client that reaches its destination directly or through an
// upstream SOCKS4 server, and reports the connection only when that server
// grants it.
//
// The handshake is event-driven: after the request is sent the component
// goes back to the loop; read notifications feed the handshake until the
// 8-byte reply is in, or a one-shot timer of TimeOut seconds ends it.
// Meanwhile the owner's buffer events, OnRead and OnDisconnect see nothing
// of the reply; a failed handshake is reported through OnSocksFailed.

#include "buffsock/BufferedComponents.h"
#include "socks/Handshake.h"
#include "socks/Hop.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace socks {

class TBinarySocksClient : public buffsock::TBinaryClient {
public:
    explicit TBinarySocksClient(net::EventLoop& loop);
    ~TBinarySocksClient() override;

    bool UseSocks() const { return useSocks_; }
    void SetUseSocks(bool v);
    // The destination; these hide the inherited settings, which always hold
    // where the socket connects.
    const std::string& Address() const { return destAddress_; }
    void SetAddress(const std::string& text);
    const std::string& Port() const { return destPort_; }
    void SetPort(const std::string& text);
    const std::string& SocksAddress() const { return socksAddress_; }
    void SetSocksAddress(const std::string& t) { socksAddress_ = t.substr(0, 255); }
    const std::string& SocksPort() const { return socksPort_; }
    void SetSocksPort(const std::string& t) { socksPort_ = t.substr(0, 255); }
    // On: a destination given as a host name goes to the upstream server
    // in a SOCKS4a request and is resolved there, never here. Without
    // chaining the name is resolved as for any connect.
    bool Socks4A() const { return socks4a_; }
    void SetSocks4A(bool v) { socks4a_ = v; }
    // A chain of upstreams of any kind, in place of the one SOCKS4 server
    // above; empty: that server, or none. Each hop's handshake runs in turn
    // on the one connection, all within TimeOut. A failed TCP connect to
    // the first hop still comes to OnConnect (not connected), with
    // FailureText set; every later failure comes to OnSocksFailed. A chain
    // makes CONNECTs only (no BIND).
    void SetChain(std::vector<THop> hops) { chain_ = std::move(hops); }
    const std::vector<THop>& Chain() const { return chain_; }
    // The local address the connection is made from; empty: the system's
    // choice. One of the other family than the address connected to is
    // skipped.
    void SetSourceAddress(const std::string& a) { sourceAddress_ = a; }
    const std::string& SourceAddress() const { return sourceAddress_; }
    // After OnSocksFailed: what went wrong, for the log ("login refused",
    // "no answer", ...), and which hop of the chain it was (0 the first).
    const std::string& FailureText() const { return failureText_; }
    size_t FailedHop() const { return failedHop_; }
    // And a socket error number to refuse the owner's own client with
    // (kErrTimedOut for silence, kErrAccess for a refused login, ...); the
    // socket's LastError holds it too.
    int FailureError() const { return failureError_; }

    // Fired after a grant, or for a failed TCP connect.
    net::TSocketEvent OnConnect;
    // Fired once when the upstream server refuses, stays silent past the
    // deadline, or closes or resets during the wait.
    net::TSocketEvent OnSocksFailed;

    // On: the request is a BIND. Its first reply (the upstream listening)
    // goes to OnBindListening and the wait goes on, up to bindTimeOut
    // seconds, for the second (a peer connected), which is the grant.
    void SetBind(bool v, int32_t bindTimeOut) {
        bind_ = v;
        bindTimeOut_ = bindTimeOut;
    }
    std::function<void(net::TSockCtrl* sender, net::TSocketBase* socket, const uint8_t* reply)> OnBindListening;
    // The second reply of a BIND: the connected peer's port and address.
    const uint8_t* BindPeer() const { return bindPeer_; }
    void Open(net::TSocketClass c) override;
    bool Handshaking() const { return handshaking_; }

    void SocketClosed(uint64_t serial) override;

protected:
    void Notify(int handle, unsigned event, int error) override;

private:
    void SocksHandshake(net::TSockCtrl* sender, net::TSocketBase* socket);
    // The destination's four address bytes; a name is looked up here.
    std::array<uint8_t, 4> DestinationBytes();
    void Established(net::TSocketBase* socket);
    void ReadReply();
    void Fail(bool timedOut);
    void StopHandshake();
    uint16_t DestinationPort(const std::string& text);
    // The chain's steps: the handshake of hop_ begun, replies fed to it.
    void StartChain(buffsock::TBufferedSocket* b);
    bool BeginHop(buffsock::TBufferedSocket* b);
    void ReadChain(bool closing);
    bool Put(buffsock::TBufferedSocket* b, const std::vector<uint8_t>& bytes);
    void ChainFailed(buffsock::TBufferedSocket* b, const std::string& text, int error);

    // The owner's read, disconnect and buffer handlers, kept aside for the
    // whole wait: a Close meanwhile must not drain the reply into them.
    class HiddenFromOwner;
    std::unique_ptr<HiddenFromOwner> hidden_;

    bool useSocks_ = false;
    std::string destAddress_;
    std::string destPort_;
    std::string socksAddress_;
    std::string socksPort_;
    bool socks4a_ = false;
    std::vector<THop> chain_;
    std::string sourceAddress_;
    std::string failureText_;
    size_t failedHop_ = 0;
    int failureError_ = 0;
    // The hop whose handshake runs, and that handshake.
    size_t hop_ = 0;
    std::unique_ptr<THandshake> step_;
    // False once destroyed: a handler of the owner's may free the component.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool handshaking_ = false;
    bool bind_ = false;
    bool bindListening_ = false;
    int32_t bindTimeOut_ = 120;
    uint8_t bindPeer_[6] = {};
    net::TimerId deadline_ = 0;
};

}  // namespace socks
