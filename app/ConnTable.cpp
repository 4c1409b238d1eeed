// The table of live pairs: one row each, free rows reused lowest first,
// trailing free rows trimmed.
#include "app/Form.h"

namespace app {

void TForm1::WriteHeader() {
    Conns.SetCells(0, 0, "Incoming IP");
    Conns.SetCells(1, 0, "Dest IP");
    Conns.SetCells(2, 0, "Sent Bytes");
    Conns.SetCells(3, 0, "Recv Bytes");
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
    for (int c = 0; c < 4; ++c) Conns.SetCells(c, 1, "");
    rowOwner_.clear();
}

void TForm1::AssignRow(MyBufferedSocket* client, MyBufferedSocket* out) {
    Conns.SetRowCount(Conns.RowCount() + 1);
    client->BytesWritten = 0;
    out->BytesWritten = 0;
    int row = 1;
    while (row < Conns.RowCount() - 1 && !Conns.Cells(0, row).empty()) ++row;
    Conns.SetCells(0, row, client->PeerAddress());
    Conns.SetCells(1, row, out->PeerAddress());
    Conns.SetCells(2, row, std::to_string(client->BytesWritten));
    Conns.SetCells(3, row, std::to_string(out->BytesWritten));
    out->Tag = row;
    rowOwner_[row] = out->Serial();
    TrimGrid();
}

bool TForm1::OwnsRow(MyBufferedSocket* out) const {
    int row = out->Tag;
    if (row < 1 || row >= Conns.RowCount()) return false;
    auto it = rowOwner_.find(row);
    return it != rowOwner_.end() && it->second == out->Serial();
}

void TForm1::UpdateRow(MyBufferedSocket* client, MyBufferedSocket* out) {
    if (!OwnsRow(out)) return;
    Conns.SetCells(2, out->Tag, std::to_string(out->BytesWritten));
    Conns.SetCells(3, out->Tag, std::to_string(client->BytesWritten));
}

void TForm1::ClearRow(MyBufferedSocket* out) {
    int row = out->Tag;
    if (row == 0) {
        // A pair without a row clears the header, which trimming restores.
        for (int c = 0; c < 4; ++c) Conns.SetCells(c, 0, "");
    } else if (OwnsRow(out)) {
        for (int c = 0; c < 4; ++c) Conns.SetCells(c, row, "");
        rowOwner_.erase(row);
    }
    TrimGrid();
}

}  // namespace app
