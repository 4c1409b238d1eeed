// The SOCKS5 handshake of a client: greeting, the login when one is asked
// for, and the request. Each step takes only its own bytes, so a client
// that sends ahead loses nothing.
#include "proxy/Relay.h"

#include "net/Convert.h"
#include "proxy/Socks5.h"

#include <cstring>

namespace proxy {

namespace {

// A name in the inet_aton grammar, as the address it is read as.
std::optional<net::TIpAddress> NumericName(const std::string& host) {
    auto v4 = net::DottedToAddr(host);
    if (!v4) return std::nullopt;
    net::TIpAddress a;
    std::memcpy(a.bytes.data(), &*v4, 4);
    return a;
}

}  // namespace

bool TRelay::Intake5(MySBufferedSocket* s) {
    namespace s5 = socks5;
    // Each answer can nest (a reset met while sending): look again each time.
    while (s->RequestPending && s->Connected() && s->ReadCount() > 0) {
        const uint8_t* data = s->ReadData();
        uint32_t n = s->ReadCount();
        switch (s->Socks5) {
        case TSocks5Stage::Greeting: {
            auto g = s5::ParseGreeting(data, n);
            if (g.status == s5::TParse::Incomplete) return false;
            uint8_t method = g.status == s5::TParse::Done ? s5::ChooseMethod(g.methods, Settings.Logins != nullptr)
                                                          : s5::kMethodNoneAcceptable;
            auto reply = s5::MethodReply(method);
            if (method == s5::kMethodNoneAcceptable) {
                stats_.Refused();
                Refuse(s, reply.data(), reply.size());
                return false;
            }
            s->PullUpReadBuffer(g.consumed);
            s->Socks5 = method == s5::kMethodLogin ? TSocks5Stage::Login : TSocks5Stage::Request;
            s->Write(reply.data(), static_cast<uint32_t>(reply.size()));
            s->SendBuffer();
            break;
        }
        case TSocks5Stage::Login: {
            auto l = s5::ParseLogin(data, n);
            if (l.status == s5::TParse::Incomplete) return false;
            if (l.status != s5::TParse::Done || !Settings.Logins) {
                auto reply = s5::LoginReply(false);
                stats_.Refused();
                Refuse(s, reply.data(), reply.size());
                return false;
            }
            s->PullUpReadBuffer(l.consumed);
            // The answer comes back as a message; what follows waits for it.
            StartLoginCheck(s, l.name, l.password);
            return false;
        }
        case TSocks5Stage::Request: {
            auto r = s5::ParseRequest(data, n);
            if (r.status == s5::TParse::Incomplete) return false;
            if (r.status == s5::TParse::Bad) {
                // A command whose switch is off is refused as such, whatever
                // else is wrong with the request.
                const bool offCommand = (r.command == s5::kBind && !Settings.Bind) || (r.command == s5::kUdpAssociate && !Settings.Udp);
                if (offCommand && r.refusal != s5::kSucceeded) r.refusal = s5::kCommandNotSupported;
                auto reply = r.refusal == s5::kSucceeded ? std::vector<uint8_t>{} : s5::Reply(r.refusal);
                s->PullUpReadBuffer(r.consumed);
                stats_.Refused();
                Refuse(s, reply.data(), reply.size());
                return false;
            }
            s->PullUpReadBuffer(r.consumed);
            if (r.command == s5::kUdpAssociate && Settings.Udp) {
                StartUdp(s, r.host, r.port);
                return false;
            }
            if (r.command == s5::kBind && Settings.Bind) {
                StartBind(s, r.host, r.port, nullptr);
                return false;
            }
            if (r.command != s5::kConnect) {
                auto reply = s5::Reply(s5::kCommandNotSupported);
                Refuse(s, reply.data(), reply.size());
                return false;
            }
            auto literal = net::ParseIpLiteral(r.host);
            uint8_t refusal = s5::kSucceeded;
            // A SOCKS4 upstream cannot carry an IPv6 address.
            if (literal && literal->IsV6() && Upstream && Upstream().use) refusal = s5::kAddressNotSupported;
            // The unspecified address and multicast go nowhere, as with 0.0.0.0;
            // so do the numeric names ("0.0", "0xe0.1") that spell them.
            else if (auto numeric = literal ? literal : NumericName(r.host); numeric && net::IsBadDestination(*numeric))
                refusal = s5::kGeneralFailure;
            if (refusal != s5::kSucceeded) {
                auto reply = s5::Reply(refusal);
                stats_.Refused();
                Refuse(s, reply.data(), reply.size());
                return false;
            }
            s->Socks5 = TSocks5Stage::Paired;
            // A name is looked up beside the loop, or passed on to the
            // upstream server as SOCKS4a.
            const std::string port = std::to_string(r.port);
            if (r.addressType == s5::kAtypName && !literal) return OpenOutbound(s, port, "", nullptr, r.host);
            return OpenOutbound(s, port, r.host, nullptr, "");
        }
        default:
            return false;
        }
    }
    return false;
}

}  // namespace proxy
