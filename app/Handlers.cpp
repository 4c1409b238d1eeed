// The components' events, passed on to the proxy layer.
#include "app/Form.h"

namespace app {

// The client is bound to the application's own loop, and ownership passes to the caller.
std::unique_ptr<socks::TBinarySocksClient> TForm1::NewOutbound() {
    return std::make_unique<socks::TBinarySocksClient>(Application().Loop());
}

void TForm1::BinaryServer1Accept(net::TSockCtrl*, net::TSocketBase* Socket) { Relay1.Accepted(Socket); }

// An ordinary read and a full buffer take one path; a socket that is not a buffered one comes out
// of the cast as null and is passed on so.
void TForm1::BinaryServer1Read(net::TSockCtrl*, net::TSocketBase* Socket) {
    BinaryServer1ReadBufferFull(dynamic_cast<buffsock::TBufferedSocketBase*>(Socket));
}

void TForm1::BinaryServer1ReadBufferFull(buffsock::TBufferedSocketBase* socket) { Relay1.ClientData(socket); }

void TForm1::BinaryServer1Disconnect(net::TSockCtrl*, net::TSocketBase* Socket) { Relay1.ClientClosed(Socket); }

void TForm1::BinaryServer1Write(net::TSockCtrl*, net::TSocketBase* Socket) { Relay1.Writable(Socket); }

// Sender goes along here, unlike on the server side: NewOutbound makes a component per call, so
// the relay needs to know which one raised the event.
void TForm1::BinaryClient1Connect(net::TSockCtrl* Sender, net::TSocketBase* Socket) {
    Relay1.OutboundConnected(Sender, Socket);
}

void TForm1::BinaryClient1Read(net::TSockCtrl*, net::TSocketBase* Socket) {
    BinaryClient1ReadBufferFull(dynamic_cast<buffsock::TBufferedSocketBase*>(Socket));
}

void TForm1::BinaryClient1ReadBufferFull(buffsock::TBufferedSocketBase* socket) { Relay1.OutboundData(socket); }

void TForm1::BinaryClient1Disconnect(net::TSockCtrl* Sender, net::TSocketBase* Socket) {
    Relay1.OutboundClosed(Sender, Socket);
}

// The same call as for the client side: Writable gets the socket alone, whichever end of the pair
// it is.
void TForm1::BinaryClient1Write(net::TSockCtrl*, net::TSocketBase* Socket) { Relay1.Writable(Socket); }

void TForm1::BinaryClient1SocksFailed(net::TSockCtrl* Sender, net::TSocketBase* Socket) {
    Relay1.OutboundFailed(Sender, Socket);
}

void TForm1::WMFreeClient(uintptr_t wparam, intptr_t lparam) { Relay1.FreeClient(wparam, lparam); }

}  // namespace app
