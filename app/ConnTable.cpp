// The table of live pairs: one row each, free rows reused lowest first,
// trailing free rows trimmed.
#include "app/Form.h"

namespace app {

void TForm1::WriteHeader() {
    Conns.SetCells(0, 0, "Incoming IP");
    Conns.SetCells(1, 0, "Dest IP");
    Conns.SetCells(2, 0, "Sent Bytes");
    Conns.SetCells(3, 0, "Recv Bytes");
    if (Control) {
        Conns.SetCells(4, 0, "Down");
        Conns.SetCells(5, 0, "Up");
    }
}

void TForm1::TrimGrid() {
    int i = Conns.RowCount() - 1;
    while (Conns.Cells(0, i).empty() && i > 1) {
        Conns.SetRowCount(Conns.RowCount() - 1);
        rowOwner_.erase(i);
        --i;
    }
    WriteHeader();
}

void TForm1::ResetTable() {
    Conns.SetRowCount(2);
    for (int c = 0; c < Conns.ColCount(); ++c) Conns.SetCells(c, 1, "");
    rowOwner_.clear();
    pairCounts_.clear();
}

void TForm1::PairOpened(const proxy::TPairInfo& pair) {
    if (api_) api_->Opened(pair);
    if (!TableShown) return;
    Conns.SetRowCount(Conns.RowCount() + 1);
    int row = 1;
    while (row < Conns.RowCount() - 1 && !Conns.Cells(0, row).empty()) ++row;
    Conns.SetCells(0, row, pair.clientAddress);
    Conns.SetCells(1, row, pair.destAddress);
    Conns.SetCells(2, row, std::to_string(pair.sent));
    Conns.SetCells(3, row, std::to_string(pair.received));
    if (Control) {
        Conns.SetCells(4, row, RateText(0));
        Conns.SetCells(5, row, RateText(0));
        pairCounts_[pair.id] = {pair.sent, pair.received, pair.sent, pair.received};
    }
    pairRow_[pair.id] = row;
    rowOwner_[row] = pair.id;
    TrimGrid();
}

// Only a pair's own row is ever written: a row trimmed and given to
// another pair meanwhile is not its own any more.
static int OwnRow(const std::map<uint64_t, int>& pairRow, const std::map<int, uint64_t>& rowOwner, uint64_t id,
                  int rows) {
    auto p = pairRow.find(id);
    if (p == pairRow.end() || p->second < 1 || p->second >= rows) return 0;
    auto o = rowOwner.find(p->second);
    return o != rowOwner.end() && o->second == id ? p->second : 0;
}

void TForm1::BytesMoved(const proxy::TPairInfo& pair) {
    if (api_) api_->Moved(pair);
    if (!TableShown) return;
    int row = OwnRow(pairRow_, rowOwner_, pair.id, Conns.RowCount());
    if (row == 0) return;
    Conns.SetCells(2, row, std::to_string(pair.sent));
    Conns.SetCells(3, row, std::to_string(pair.received));
    if (Control) {
        auto c = pairCounts_.find(pair.id);
        if (c != pairCounts_.end()) {
            c->second.sent = pair.sent;
            c->second.received = pair.received;
        }
    }
}

void TForm1::PairHalfClosed(const proxy::TPairInfo&, proxy::TDirection) {}

void TForm1::PairClosed(const proxy::TPairInfo& pair, proxy::TCloseReason how) {
    if (api_) api_->Closed(pair);
    if (!TableShown) return;
    // A pair that never connected had no row, and the table shows nothing of it.
    if (how == proxy::TCloseReason::ConnectFailed) return;
    auto p = pairRow_.find(pair.id);
    if (p == pairRow_.end()) {
        // A pair without a row clears the header, which trimming restores.
        for (int c = 0; c < Conns.ColCount(); ++c) Conns.SetCells(c, 0, "");
    } else {
        int row = OwnRow(pairRow_, rowOwner_, pair.id, Conns.RowCount());
        if (row != 0) {
            for (int c = 0; c < Conns.ColCount(); ++c) Conns.SetCells(c, row, "");
            rowOwner_.erase(row);
        }
        pairRow_.erase(p);
        pairCounts_.erase(pair.id);
    }
    TrimGrid();
}

int TForm1::RowOf(const MyBufferedSocket* client) const {
    if (!client) return 0;
    auto p = pairRow_.find(client->PairId());
    return p == pairRow_.end() ? 0 : p->second;
}

}  // namespace app

namespace app {

void TForm1::ShowPairRates() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = ratesAt_ == std::chrono::steady_clock::time_point{}
                               ? RateTimer.Interval() / 1000.0
                               : std::chrono::duration<double>(now - ratesAt_).count();
    ratesAt_ = now;
    if (!TableShown || seconds <= 0) return;
    for (auto& [id, c] : pairCounts_) {
        const int row = OwnRow(pairRow_, rowOwner_, id, Conns.RowCount());
        if (row == 0) continue;
        Conns.SetCells(4, row, RateText(static_cast<double>(c.received - c.receivedBefore) / seconds));
        Conns.SetCells(5, row, RateText(static_cast<double>(c.sent - c.sentBefore) / seconds));
        c.sentBefore = c.sent;
        c.receivedBefore = c.received;
    }
}

uint64_t TForm1::PopupPair() const {
    auto o = rowOwner_.find(Conns.PopupRow());
    return o == rowOwner_.end() || Conns.Cells(0, o->first).empty() ? 0 : o->second;
}

}  // namespace app
