#pragma once
// A client's request, whatever protocol it speaks: bytes in, a decision
// out. An intake never touches a socket; the relay carries out what it
// decides and tells it what came of it (a login's check, a connect).

#include "net/Address.h"
#include "proxy/http/HttpBody.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace proxy::intake {

// What the intakes need of the relay's settings.
struct TSettings {
    bool socks5 = false;   // -SOCKS5
    bool socks4a = false;  // -SOCKS4A
    bool http = false;     // -HTTP
    bool bind = false;     // -BIND
    bool udp = false;      // -UDP
    bool logins = false;   // a login is required
    // Whether connections go through an upstream (SOCKS4) server now; asked
    // only when an answer depends on it. None: never.
    std::function<bool()> upstream;
    bool Chained() const { return upstream && upstream(); }
};

enum class TProtocol : uint8_t { Socks4, Socks5, Http };

struct TDecision {
    enum class TAction : uint8_t {
        More,        // nothing to do until more bytes come
        Reply,       // send reply, then offer what follows again
        Refuse,      // send reply (maybe none), and close
        CheckLogin,  // check name and password; LoginChecked follows
        Connect,     // open host:port, then answer from the outcome
        Associate,   // a UDP association; host and port as the request named them
        Bind,        // listen for the peer at host:port (SOCKS4: the user
                     // id after the 8 bytes goes, up to its zero, once paired)
    };
    TAction action = TAction::More;
    // Bytes of the request taken, never one beyond it: what follows is the
    // client's data. Taken out of the buffer whatever the action is.
    size_t taken = 0;
    std::vector<uint8_t> reply;  // Reply, Refuse
    bool counted = false;        // Refuse: counts as a refused request
    std::string name, password;  // CheckLogin
    // Connect, Associate, Bind: an address's text, or a name (byName) that
    // the log shows in its place.
    std::string host;
    bool byName = false;
    uint16_t port = 0;
    // Connect of HTTP: a tunnel, or a forwarded request (its head for the
    // destination, its body's framing).
    enum class THttp : uint8_t { None, Tunnel, Forward };
    THttp http = THttp::None;
    std::string forwardHead;
    http::TBodyFramer body;
    // A forwarded request: whether its connection stays after the response.
    http::TKeep keep = http::TKeep::Close;
    bool headRequest = false;

    bool operator==(const TDecision&) const = default;
};

class TIntake {
public:
    virtual ~TIntake() = default;
    virtual TProtocol Protocol() const = 0;
    // What waits in the read buffer, from its start.
    virtual TDecision Take(const uint8_t* p, size_t n) = 0;
    // A login was being checked: the answer. Reply and More go on reading.
    virtual TDecision LoginChecked(bool ok);
    // A login is with the check.
    bool Checking() const { return checking_; }
    // A Connect, Associate or Bind was decided; nothing more is taken.
    bool Decided() const { return decided_; }
    // While Checking: what the relay holds for the check (the login pool's
    // ticket), so the check is dropped with the intake.
    std::shared_ptr<void> CheckHold;

    // The replies to what a decision led to. The connect worked (bound:
    // the outbound socket's own address).
    virtual std::vector<uint8_t> Granted(const net::TIpAddress& bound, uint16_t port) const = 0;
    // The attempt could not even start (sockError: why).
    virtual std::vector<uint8_t> NotTried(int sockError) const = 0;
    // The connection was tried and failed.
    virtual std::vector<uint8_t> Failed(int sockError) const { return NotTried(sockError); }
    // A BIND: where the proxy listens, then the peer that came. Refused:
    // code5 is a SOCKS5 reply code; version 4 has only its one refusal.
    virtual std::vector<uint8_t> BindReply(const net::TIpAddress& addr, uint16_t port) const;
    virtual std::vector<uint8_t> BindRefusal(uint8_t code5) const;

protected:
    static TDecision More(size_t taken = 0);
    static TDecision Refuse(std::vector<uint8_t> reply, size_t taken, bool counted);
    // A final decision: nothing more is taken after it.
    TDecision Final(TDecision d) {
        decided_ = true;
        return d;
    }
    bool checking_ = false;

private:
    bool decided_ = false;
};

// The intake for a client whose first byte is this, under these settings.
std::unique_ptr<TIntake> Choose(uint8_t first, const TSettings& settings);

}  // namespace proxy::intake
