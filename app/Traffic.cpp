// The traffic picture (-GRAPH) and the throughput in the service status,
// fed from the relays' counters.
#include "app/Form.h"

#include "proxy/report/Limits.h"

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
    if (Control) ShowPairRates();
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

}  // namespace app
