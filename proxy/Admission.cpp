// What the connection limit counts: the clients that are really there.
#include "proxy/Relay.h"

namespace proxy {

bool TRelay::Holds(const net::TSocketBase* s) {
    if (s->Handle() < 0) return false;
    if (auto* r = dynamic_cast<const MyBufferedSocket*>(s)) {
        // The client ended its side, and its bytes have gone on: nothing
        // it does later can make it count again.
        if (r->Dir.endSeen && !r->Dir.endToPass) return false;
        // A torn-down pair's survivor counts while it flushes its last
        // bytes to the client, and not after.
        if (r->Lingering() ? r->WriteCount() == 0 : r->TornDown()) return false;
    }
    return true;
}

int32_t TRelay::ClientsHeld() const {
    int32_t n = 0;
    for (int32_t i = 0; i < server_.ClientCount(); ++i)
        if (Holds(server_.Clients(i))) ++n;
    return n;
}

}  // namespace proxy
