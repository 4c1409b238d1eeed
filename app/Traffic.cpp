// The traffic picture (-GRAPH), the throughput in the service status and
// the metrics listener (-METRICS): all fed from the relay's counters.
#include "app/Form.h"

#include "net/AddressBlocks.h"
#include "proxy/report/Limits.h"
#include "proxy/service/MetricsServer.h"
#include "proxy/service/MetricsText.h"

#include <cstdio>

namespace app {

namespace {

// The strip's height, and the window's growth for it.
constexpr int kGraphHeight = 100;
constexpr int kGraphGap = 2;
// Below this each way the service status stays the status line alone: a
// trickle is no throughput worth a line.
constexpr double kStatusFloor = 1024;

// A limit's level in bytes per second, or -1 when it is off. The budget is
// per tick of the limiter (30 s).
double LimitRate(bool on, int64_t budget, unsigned tickMs) {
    if (!on) return -1;
    return static_cast<double>(std::max<int64_t>(budget, 0)) * 1000 / static_cast<double>(tickMs);
}

}  // namespace

void TForm1::ShowGraph() {
    // The window grows beneath the table; the status bar moves down with it.
    SetClientSize(ClientWidth(), ClientHeight() + kGraphHeight + kGraphGap);
    Graph1.Name = "Graph1";
    Graph1.SetBounds(Conns.Left(), Conns.Top() + Conns.Height() + kGraphGap, Conns.Width(), kGraphHeight);
    StatusBar1.SetTop(StatusBar1.Top() + kGraphHeight + kGraphGap);
    Graph1.SetParent(this);
}

void TForm1::RateTimerTimer() {
    const proxy::TLimits& L = Limits;
    const proxy::TRelayCounters c = Counters();
    Rates.Sample(c.toDestination, c.toClient, static_cast<int32_t>(c.active),
                 LimitRate(L.SndLimited == 1, L.SndBudget, Timer1.Interval()),
                 LimitRate(L.RcvLimited == 1, L.RcvBudget, Timer1.Interval()));
    const TRateSample now = Rates.Latest();
    if (OnThroughput) {
        OnThroughput(now.toDestination >= kStatusFloor || now.toClient >= kStatusFloor
                         ? ", " + RateText(now.toClient) + " down, " + RateText(now.toDestination) + " up"
                         : std::string());
    }
    if (!Graph1.Parent()) return;
    ui::TGraphView v;
    v.capacity = TRateSampler::kSeconds;
    v.scale = Rates.Scale();
    const double pairs = Rates.PairScale();
    for (size_t i = 0; i < Rates.Count(); ++i) {
        const TRateSample& s = Rates.At(i);
        v.first.push_back(s.toDestination);
        v.second.push_back(s.toClient);
        v.count.push_back(s.pairs / pairs);
    }
    v.firstLimit = now.sendLimit;
    v.secondLimit = now.recvLimit;
    v.firstText = "Send " + RateText(now.toDestination);
    v.secondText = "Recv " + RateText(now.toClient);
    v.countText = std::to_string(now.pairs) + " pair(s)";
    v.scaleText = RateText(v.scale);
    Graph1.SetView(std::move(v));
}

proxy::TRelayCounters TForm1::Counters() const {
    return Service.Counters();
}

std::string TForm1::MetricsText() const {
    proxy::TMetricsSnapshot s;
    s.counters = Counters();
    s.connectionLimit = BinaryServer1.MaxConnections;
    if (WorkersRunning()) {
        // The workers' sockets are theirs: a spent budget of a limit that
        // is on is what holds them back.
        const proxy::TLimits& L = Limits;
        s.clients = Service.WorkerClients();
        s.sendPaused = L.SendSpent();
        s.recvPaused = L.RecvSpent();
    } else {
        s.clients = Relay1.ClientsConnected(nullptr);
        s.sendPaused = Relay1.LimitHolding(proxy::TDirection::Send);
        s.recvPaused = Relay1.LimitHolding(proxy::TDirection::Recv);
    }
    s.version = VANTRELO_VERSION;
    s.rules = Relay1.Settings.Rules;
    return proxy::MetricsText(s);
}

void TForm1::StartMetrics() {
    Metrics = std::make_unique<proxy::TMetricsServer>(Application().Loop(), [this] { return MetricsText(); });
    try {
        Metrics->Listen(MetricsAddress);
    } catch (...) {
        Metrics.reset();
        throw;
    }
    Relay1.Settings.MetricsBoundLen = 0;
    if (!Metrics->Bound(Relay1.Settings.MetricsBound, Relay1.Settings.MetricsBoundLen)) Relay1.Settings.MetricsBoundLen = 0;
    // It has no login: reachable from the network, anyone reads the figures.
    const auto bound =
        net::FromSockaddr(reinterpret_cast<const sockaddr*>(&Relay1.Settings.MetricsBound), Relay1.Settings.MetricsBoundLen);
    if (bound && net::IsUnspecified(*bound))
        std::fprintf(stderr, "Warning: -METRICS%s listens on every address, without a login\n", MetricsAddress.c_str());
}

}  // namespace app
