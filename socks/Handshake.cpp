#include "socks/Handshake.h"

#include "socks/HttpConnect.h"
#include "socks/Socks4Handshake.h"
#include "socks/Socks5Handshake.h"

#include <utility>

namespace socks {

TFeed THandshake::Failed(std::string text, int error) {
    failureText_ = std::move(text);
    error_ = error;
    TFeed f;
    f.status = TStatus::Failed;
    return f;
}

bool PassesNames(THopKind kind) { return kind != THopKind::Socks4 && kind != THopKind::Socks5; }

const char* KindName(THopKind kind) {
    switch (kind) {
    case THopKind::Socks4:
        return "socks4";
    case THopKind::Socks4a:
        return "socks4a";
    case THopKind::Socks5:
        return "socks5";
    case THopKind::Socks5h:
        return "socks5h";
    case THopKind::Http:
        return "http";
    }
    return "";
}

std::unique_ptr<THandshake> MakeHandshake(const THop& hop, const TTarget& target) {
    switch (hop.kind) {
    case THopKind::Socks4:
    case THopKind::Socks4a:
        return std::make_unique<TSocks4Handshake>(hop.user, target, hop.kind == THopKind::Socks4a);
    case THopKind::Socks5:
    case THopKind::Socks5h:
        return std::make_unique<TSocks5Handshake>(hop.user, hop.password, target);
    case THopKind::Http:
        return std::make_unique<THttpConnect>(hop.user, hop.password, target);
    }
    return nullptr;
}

}  // namespace socks
