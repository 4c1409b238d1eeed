// What the connection limit counts: the clients that are really there.
#include "proxy/relay/Relay.h"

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

// A client starts out holding and asks to be weighed again whenever what
// Holds looks at may have changed: its close, its pair's state leaving
// Connecting and Relaying (an end seen comes with HalfClosed), a linger.
int32_t TRelay::ClientsHeld() const { return server_.HeldCount(); }

// What the connection limit counts (Holds), so that the count shown and
// the limit never disagree.
int32_t TRelay::ClientsConnected(const net::TSocketBase* leaving) const {
    int32_t n = server_.HeldCount();
    if (leaving && server_.Lists(leaving) && Holds(leaving)) --n;
    return n;
}

}  // namespace proxy
