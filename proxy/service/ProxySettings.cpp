/*
 * Moves a run's settings between a plain value and the listening component, and ties that
 * component's events to a relay. ApplySettings fills the server and relay but opens nothing;
 * ListenOn then sets address and port and listens, so it comes last.
 */
#include "proxy/service/ProxySettings.h"

namespace proxy {

// A field missed here keeps its struct default: without the maxConnections line, a component set
// to 200 would read back as 64, and ApplyServer would write 64 on.
TServerSettings ServerSettingsOf(const buffsock::TBinaryServer& server) {
    TServerSettings s;
    s.address = server.Address();
    s.port = server.Port();
    s.maxConnections = server.MaxConnections;
    s.queueLength = server.QueueLength;
    s.readBufferSize = server.ReadBufferSize;
    s.writeBufferSize = server.WriteBufferSize;
    s.recordSize = server.RecordSize;
    s.restrictedHosts = server.RestrictedHosts;
    s.restriction = server.Restriction;
    s.reverseDns = server.AllowOnlyIfReverseDNS;
    return s;
}

void ApplyServer(const TServerSettings& s, buffsock::TBinaryServer& server) {
    // The protocol has no field in TServerSettings, so it is set here for every run.
    server.SetProtocol("tcp");
    server.MaxConnections = s.maxConnections;
    server.QueueLength = s.queueLength;
    server.ReadBufferSize = s.readBufferSize;
    server.WriteBufferSize = s.writeBufferSize;
    server.RecordSize = s.recordSize;
    server.RestrictedHosts = s.restrictedHosts;
    server.Restriction = s.restriction;
    server.AllowOnlyIfReverseDNS = s.reverseDns;
}

void ListenOn(const TServerSettings& s, buffsock::TBinaryServer& server) {
    // An empty address keeps the component's own (every IPv4 address).
    if (!s.address.empty()) server.SetAddress(s.address);
    server.SetPort(s.port);
    server.Listen(net::SocketClassOf<MySBufferedSocket>());
}

// The handlers hold the relay by reference, so it must outlive the server's last event.
void WireRelay(buffsock::TBinaryServer& server, TRelay& relay, TLimits& limits) {
    relay.SetLimits(limits);
    server.OnAccept = [&relay](net::TSockCtrl*, net::TSocketBase* s) { relay.Accepted(s); };
    server.OnRead = [&relay](net::TSockCtrl*, net::TSocketBase* s) {
        // A socket of another kind would reach ClientData as null.
        relay.ClientData(dynamic_cast<buffsock::TBufferedSocketBase*>(s));
    };
    // A full buffer takes the same path as an ordinary read.
    server.OnReadBufferFull = [&relay](buffsock::TBufferedSocketBase* s) { relay.ClientData(s); };
    server.OnDisconnect = [&relay](net::TSockCtrl*, net::TSocketBase* s) { relay.ClientClosed(s); };
    server.OnWrite = [&relay](net::TSockCtrl*, net::TSocketBase* s) { relay.Writable(s); };
    // Admission's refusals count with the requests' results.
    server.OnInfo = [&relay](net::TSockCtrl*, int code, net::TSocketBase* s) {
        if (code == net::kInfoRefused) relay.NoteRefused(s);
    };
}

void ApplySettings(const TProxySettings& s, buffsock::TBinaryServer& server, TRelay& relay) {
    ApplyServer(s.server, server);
    relay.Settings = s.relay;
    // The header intake gets the same time-out as the relay's requests.
    AcceptProxyHeaders(server, s.proxyFrom, s.relay.RequestTimeOut);
}

}  // namespace proxy
