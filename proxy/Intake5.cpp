// The SOCKS5 handshake of a client: greeting, the login when one is asked
// for, and the request. Each step takes only its own bytes, so a client
// that sends ahead loses nothing.
#include "proxy/Relay.h"

#include "proxy/Socks5.h"

namespace proxy {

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
            uint8_t method = g.status == s5::TParse::Done ? s5::ChooseMethod(g.methods, Logins != nullptr)
                                                          : s5::kMethodNoneAcceptable;
            auto reply = s5::MethodReply(method);
            if (method == s5::kMethodNoneAcceptable) {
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
            bool ok = l.status == s5::TParse::Done && Logins && Logins->Check(l.name, l.password);
            auto reply = s5::LoginReply(ok);
            if (!ok) {
                Refuse(s, reply.data(), reply.size());
                return false;
            }
            s->PullUpReadBuffer(l.consumed);
            s->Socks5 = TSocks5Stage::Request;
            s->Write(reply.data(), static_cast<uint32_t>(reply.size()));
            s->SendBuffer();
            break;
        }
        case TSocks5Stage::Request: {
            auto r = s5::ParseRequest(data, n);
            if (r.status == s5::TParse::Incomplete) return false;
            if (r.status == s5::TParse::Bad) {
                auto reply = r.refusal == s5::kSucceeded ? std::vector<uint8_t>{} : s5::Reply(r.refusal);
                s->PullUpReadBuffer(r.consumed);
                Refuse(s, reply.data(), reply.size());
                return false;
            }
            s->PullUpReadBuffer(r.consumed);
            if (r.command == s5::kUdpAssociate && Udp) {
                StartUdp(s, r.host, r.port);
                return false;
            }
            if (r.command == s5::kBind && Bind) {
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
            // The unspecified address and multicast go nowhere, as with 0.0.0.0.
            else if (literal && net::IsBadDestination(*literal)) refusal = s5::kGeneralFailure;
            if (refusal != s5::kSucceeded) {
                auto reply = s5::Reply(refusal);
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
