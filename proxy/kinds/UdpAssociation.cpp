#include "proxy/kinds/UdpAssociation.h"

#include "net/AddressBlocks.h"
#include "net/Resolver.h"
#include "net/SockError.h"
#include "proxy/kinds/BindWait.h"
#include "proxy/intake/UdpHeader.h"

#include <cstring>

namespace proxy {

namespace {

// Datagrams taken per notification: a flood on one socket leaves the
// loop to every other socket in between.
constexpr int kBatch = 32;
static_assert(kUdpBufferSize == socks5::kUdpHeaderMax + kUdpDatagramMax);
// Datagrams waiting for lookups, and names remembered, per association.
constexpr size_t kWaitingMax = 16;
constexpr size_t kNamesMax = 64;
// Destinations an association answers from; one more is not sent to.
constexpr size_t kPeersMax = 1024;

}  // namespace

TUdpAssociation::TUdpAssociation(net::EventLoop& loop, TProxyObserver& observer, uint64_t id,
                                 const net::TIpAddress& client, const net::TIpAddress& named,
                                 uint16_t namedPort, const net::TIpAddress& local,
                                 std::shared_ptr<std::vector<uint8_t>> buffer)
    : loop_(loop),
      observer_(observer),
      id_(id),
      client_(net::IsUnspecified(named) ? client : named),
      clientPort_(namedPort),
      local_(local),
      toClient_(loop),
      buf_(std::move(buffer)),
      moved_(loop.PassTime()) {
    Refused = [](const net::TIpAddress& a) { return net::IsBadDestination(a); };
}

TUdpAssociation::~TUdpAssociation() { End(); }

void TUdpAssociation::Open() {
    toClient_.Bind(local_);
    target_ = loop_.RegisterTarget(this);
    toClient_.OnRead = [this] { FromClient(); };
}

net::TUdpSocket* TUdpAssociation::OutwardFor(const net::TIpAddress& to) {
    const bool loopback = net::IsLoopback(to);
    auto& slot = outward_[(to.IsV6() ? 2 : 0) + (loopback ? 0 : 1)];
    if (slot) return slot->IsOpen() ? slot.get() : nullptr;
    if (ended_) return nullptr;
    // Never every address: the one the client came in on, or where this
    // host reaches the destination from when that one cannot (the other
    // family, or loopback towards elsewhere).
    std::optional<net::TIpAddress> from;
    if (local_.IsV6() == to.IsV6() && (loopback || !net::IsLoopback(local_))) from = local_;
    else from = OutwardAddressFor(to);
    auto s = std::make_unique<net::TUdpSocket>(loop_);
    try {
        if (from) s->Bind(*from);
    } catch (const net::ESockError&) {
    }
    net::TUdpSocket* raw = s.get();
    // A socket that could not be bound stays, closed: the next datagram
    // does not try again.
    s->OnRead = [this, raw] { FromOutside(*raw); };
    slot = std::move(s);
    return raw->IsOpen() ? raw : nullptr;
}

TUdpAssociation::Peer TUdpAssociation::PeerOf(const net::TIpAddress& a, uint16_t port) {
    Peer p{};
    p[0] = a.IsV6() ? 6 : 4;
    std::memcpy(p.data() + 1, a.bytes.data(), 16);
    p[17] = static_cast<uint8_t>(port >> 8);
    p[18] = static_cast<uint8_t>(port & 0xff);
    return p;
}

void TUdpAssociation::End() {
    if (ended_) return;
    ended_ = true;
    toClient_.Close();
    for (auto& s : outward_)
        if (s) s->Close();
    if (target_) loop_.UnregisterTarget(target_);
    target_ = 0;
    waiting_.clear();
    lookups_.clear();
}

TPairInfo TUdpAssociation::Info() const {
    TPairInfo p;
    p.id = id_;
    // As for a pair, the table shows the client's address alone.
    p.clientAddress = net::IpText(client_);
    p.destAddress = "UDP " + net::EndpointText(toClient_.LocalAddress(), toClient_.LocalPort());
    p.sent = sent_;
    p.received = received_;
    return p;
}

bool TUdpAssociation::IsClient(const net::TIpAddress& from, uint16_t port) {
    if (!(from == client_)) return false;
    if (clientPort_ == 0) clientPort_ = port;
    return port == clientPort_;
}

void TUdpAssociation::FromClient() {
    uint8_t* data = buf_->data() + socks5::kUdpHeaderMax;
    for (int i = 0; i < kBatch && !ended_; ++i) {
        net::TIpAddress from;
        uint16_t port = 0;
        long got = toClient_.ReceiveFrom(data, kUdpDatagramMax, from, port);
        if (got < 0) return;
        if (!IsClient(from, port) || got > static_cast<long>(kUdpDatagramMax)) {
            Drop();
            continue;
        }
        auto h = socks5::ParseUdpHeader(data, static_cast<size_t>(got));
        if (h.status != socks5::TUdpParse::Ok) {
            Drop();
            continue;
        }
        const uint8_t* payload = data + h.size;
        const size_t n = static_cast<size_t>(got) - h.size;
        if (h.name.empty()) {
            SendOut(payload, n, h.address, h.port);
            continue;
        }
        auto literal = net::ParseIpLiteral(h.name);
        if (literal) {
            SendOut(payload, n, *literal, h.port);
            continue;
        }
        auto known = names_.find(h.name);
        if (known != names_.end())
            SendOut(payload, n, known->second, h.port);
        else
            ToName(h.name, h.port, payload, n);
    }
    // Stopped with datagrams maybe left: ReceiveFrom asked for the next pass.
}

void TUdpAssociation::SendOut(const uint8_t* data, size_t n, const net::TIpAddress& toAsNamed, uint16_t port) {
    // An IPv4 address written mapped into IPv6 goes out as IPv4.
    const net::TIpAddress to = net::Plain(toAsNamed);
    if (Refused(to) || port == 0) {
        Drop();
        return;
    }
    net::TUdpSocket* outward = OutwardFor(to);
    const Peer peer = PeerOf(to, port);
    const bool known = peers_.count(peer) != 0;
    if (!outward || (!known && peers_.size() >= kPeersMax) || !outward->SendTo(data, n, to, port)) {
        Drop();
        return;
    }
    if (!known) peers_.insert(peer);
    sent_ += static_cast<int64_t>(n);
    moved_ = loop_.PassTime();
    if (Counters) Counters->toDestination += n;
    if (observer_.Logging())
        observer_.LogLine(net::EndpointText(client_, clientPort_) + " to " + net::EndpointText(to, port) + " - " +
                          std::string(reinterpret_cast<const char*>(data), n));
    if (!ended_) observer_.BytesMoved(Info());
}

void TUdpAssociation::FromOutside(net::TUdpSocket& outward) {
    uint8_t* data = buf_->data() + socks5::kUdpHeaderMax;
    // With its header an answer must still fit in one datagram.
    constexpr size_t room = kUdpDatagramMax - socks5::kUdpHeaderMax;
    for (int i = 0; i < kBatch && !ended_; ++i) {
        net::TIpAddress from;
        uint16_t port = 0;
        long got = outward.ReceiveFrom(data, room, from, port);
        if (got < 0) return;
        // Nowhere to send it before the client has said where it is; one
        // cut short is not passed on; and only those the client sent to
        // may answer.
        if (clientPort_ == 0 || got > static_cast<long>(room) || peers_.count(PeerOf(from, port)) == 0) {
            Drop();
            continue;
        }
        uint8_t* start = socks5::BuildUdpHeader(data, from, port);
        const size_t total = static_cast<size_t>(data - start) + static_cast<size_t>(got);
        if (!toClient_.SendTo(start, total, client_, clientPort_)) {
            Drop();
            continue;
        }
        received_ += got;
        moved_ = loop_.PassTime();
        if (Counters) Counters->toClient += static_cast<uint64_t>(got);
        if (observer_.Logging())
            observer_.LogLine(net::EndpointText(from, port) + " to " + net::EndpointText(client_, clientPort_) + " - " +
                              std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(got)));
        if (!ended_) observer_.BytesMoved(Info());
    }
}

void TUdpAssociation::ToName(const std::string& name, uint16_t port, const uint8_t* data, size_t n) {
    if (waiting_.size() >= kWaitingMax) {
        Drop();
        return;
    }
    bool asked = false;
    for (const auto& [serial, asking] : lookups_) asked = asked || asking == name;
    if (!asked) {
        auto job = std::make_shared<net::LookupJob>();
        job->name = name;
        job->anyFamily = true;
        uint64_t serial = nextLookup_++;
        if (!net::StartLookup(loop_, target_, WM_UDPLOOKUP, serial, job)) {
            Drop();
            return;
        }
        lookups_[serial] = name;
        jobs_[serial] = std::move(job);
    }
    waiting_.push_back(Waiting{name, port, std::vector<uint8_t>(data, data + n)});
}

void TUdpAssociation::HandleMessage(unsigned msg, uintptr_t wparam, intptr_t) {
    if (msg != WM_UDPLOOKUP || ended_) return;
    auto it = lookups_.find(wparam);
    auto job = jobs_.find(wparam);
    if (it == lookups_.end() || job == jobs_.end()) return;
    const std::string name = it->second;
    std::shared_ptr<net::LookupJob> answer = job->second;
    lookups_.erase(it);
    jobs_.erase(job);
    const bool found = answer->error == 0 && !answer->ips.empty();
    if (found) {
        if (names_.size() >= kNamesMax) names_.clear();
        names_[name] = answer->ips.front();
    }
    std::deque<Waiting> mine;
    for (auto w = waiting_.begin(); w != waiting_.end();) {
        if (w->name == name) {
            mine.push_back(std::move(*w));
            w = waiting_.erase(w);
        } else {
            ++w;
        }
    }
    for (auto& w : mine) {
        if (ended_) return;
        if (found)
            SendOut(w.data.data(), w.data.size(), answer->ips.front(), w.port);
        else
            Drop();
    }
}

}  // namespace proxy
