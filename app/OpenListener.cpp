// A listener others on the network can reach, with nothing that checks who
// they are, is an open proxy: said once, on standard error and in the
// status line's tip.
#include "app/Form.h"
#include "app/Workers.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace app {

namespace {

bool OnThisMachineOnly(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

std::string AddressText(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

void TForm1::WarnIfOpen() {
    if (openWarned_ || RestrictChk.Checked() || !AuthFile.empty()) return;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (WorkersRunning()) {
        const auto& first = workers_->Replies.front();
        if (!first || first->boundLen == 0) return;
        std::memcpy(&bound, &first->bound, sizeof bound);
    } else if (!BinaryServer1.Socket() ||
               ::getsockname(BinaryServer1.Socket()->Handle(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        return;
    }
    if (OnThisMachineOnly(bound)) return;
    openWarned_ = true;
    const std::string text = "Warning: listening on " + AddressText(bound) + " with neither \"Restrict by IP?\" nor " +
                             "-AUTH: anyone who reaches this address can use the proxy";
    std::fprintf(stderr, "%s\n", text.c_str());
    StatusBar1.SetHint(text);
}

}  // namespace app
