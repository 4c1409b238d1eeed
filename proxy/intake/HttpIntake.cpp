#include "proxy/intake/HttpIntake.h"

#include "proxy/http/HttpMessage.h"

#include <cstring>

namespace proxy::intake {

namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TDecision THttpIntake::Answer(int status, bool counted, size_t taken, std::string_view text) {
    return Refuse(Bytes(http::Answer(status, text)), taken, counted);
}

TDecision THttpIntake::Take(const uint8_t* p, size_t n) {
    if (Decided()) return More();
    using State = http::THeadParser::State;
    // Taken as it comes: a head longer than the buffer never fills it, and
    // the body stays where it is.
    const size_t taken = head_.Result() == State::More ? head_.Feed(p, n) : 0;
    if (head_.Result() == State::More) return More(taken);
    if (head_.Result() != State::Done)
        return Answer(head_.Result() == State::TooLarge ? http::kHeadTooLarge : http::kBadRequest, true, taken);
    const auto& headers = head_.Headers();
    auto line = http::ParseRequestLine(head_.StartLine());
    const bool connect = line && line->method == "CONNECT";
    // A request in origin form was not meant for a proxy.
    auto target = !line ? std::nullopt : connect ? http::ParseAuthority(line->target) : http::ParseAbsolute(line->target);
    // A Connection that names the framing or Host would have the origin
    // read the body, or the request, otherwise than we do.
    if (!target || http::ConnectionNamesEndToEnd(headers)) return Answer(http::kBadRequest, true, taken);
    if (settings_.logins && !loggedIn_) {
        if (checking_) return More(taken);
        const http::THeader* h = http::Find(headers, "Proxy-Authorization");
        auto login = h ? http::BasicCredentials(h->value) : std::nullopt;
        if (!login) return Answer(http::kAuthRequired, true, taken);
        // Checked beside the loop; its answer takes the request on from here.
        checking_ = true;
        TDecision d;
        d.action = TDecision::TAction::CheckLogin;
        d.taken = taken;
        d.name = std::move(login->name);
        d.password = std::move(login->password);
        return d;
    }
    TDecision d;
    d.action = TDecision::TAction::Connect;
    d.taken = taken;
    d.http = connect ? TDecision::THttp::Tunnel : TDecision::THttp::Forward;
    if (!connect) {
        auto body = http::RequestBody(headers);
        if (!body) return Answer(http::kBadRequest, true, taken);
        d.body = *body;
        // With logins each connection is checked once: it carries one request.
        d.keep = settings_.logins ? http::TKeep::Close : http::ClientKeep(*line, headers);
        d.headRequest = line->method == "HEAD";
        d.forwardHead = http::ForwardHead(*line, *target, headers, d.keep != http::TKeep::Close);
    }
    if (target->literal) {
        auto ip = net::ParseIpLiteral(target->host);
        // The unspecified address and multicast go nowhere.
        if (ip && net::IsBadDestination(*ip)) return Answer(http::kForbidden, true, taken);
        // A SOCKS4 upstream cannot carry an IPv6 address.
        if (ip && ip->IsV6() && settings_.Chained()) return Answer(http::kBadGateway, false, taken, http::kNoIpv6Upstream);
    }
    // -DENY and the own-listener rule refuse with the access error, which
    // answers 403, once the address is known (after any lookup).
    tunnel_ = connect;
    d.host = target->host;
    d.port = target->port;
    // A name is looked up beside the loop, or passed on to the upstream
    // server as SOCKS4a.
    d.byName = !target->literal;
    head_.Reset();
    return Final(std::move(d));
}

TDecision THttpIntake::LoginChecked(bool ok) {
    if (!checking_) return More();
    checking_ = false;
    if (!ok) return Answer(http::kAuthRequired, true, 0);
    loggedIn_ = true;
    return More();
}

std::vector<uint8_t> THttpIntake::Granted(const net::TIpAddress&, uint16_t) const {
    if (!tunnel_) return {};
    return Bytes(http::kEstablished);
}

std::vector<uint8_t> THttpIntake::NotTried(int sockError) const { return Bytes(http::Answer(http::StatusFor(sockError))); }

}  // namespace proxy::intake
