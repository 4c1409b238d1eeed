// A listener others on the network can reach, with nothing that checks who
// they are, is an open proxy: said once, on standard error and in the
// status line's tip.
#include "app/Form.h"
#include "net/AddressBlocks.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>

namespace app {

void TForm1::WarnIfOpen() {
    if (openWarned_ || RestrictChk.Checked() || !AuthFile.empty()) return;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (WorkersRunning()) {
        if (!Service.WorkerBound(bound, len)) return;
    } else if (!BinaryServer1.Socket() ||
               ::getsockname(BinaryServer1.Socket()->Handle(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        return;
    }
    const auto address = net::FromSockaddr(reinterpret_cast<const sockaddr*>(&bound), len);
    if (!address || net::IsLoopback(net::Plain(*address))) return;
    openWarned_ = true;
    const std::string text = "Warning: listening on " + net::IpText(*address) + " with neither \"Restrict by IP?\" nor " +
                             "-AUTH: anyone who reaches this address can use the proxy";
    std::fprintf(stderr, "%s\n", text.c_str());
    StatusBar1.SetHint(text);
}

}  // namespace app
