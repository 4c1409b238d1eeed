/*
 * Keeps cell texts as a vector of rows, with column widths in a separate vector. The widths and
 * every row must have colCount_ entries, so changing the column count resizes them all. Reads
 * outside the grid give a fallback, while writes there throw.
 */
#include "ui/StringGrid.h"

#include "net/SockError.h"

namespace ui {

namespace {

// Cells returns a reference, so its fallback must outlive the call.
const std::string kEmpty;

void CheckCount(int n) {
    if (n < 0) throw net::Exception("Grid index out of range");
}

}  // namespace

// Relies on colCount_ and defaultColWidth_ being declared before the vectors, so they are set
// first.
TStringGrid::TStringGrid()
    : colWidths_(static_cast<size_t>(colCount_), defaultColWidth_),
      cells_(5, std::vector<std::string>(static_cast<size_t>(colCount_))) {}

int TStringGrid::ColWidths(int col) const {
    if (col < 0 || col >= colCount_) return defaultColWidth_;
    return colWidths_[static_cast<size_t>(col)];
}

const std::string& TStringGrid::Cells(int col, int row) const {
    if (col < 0 || row < 0 || col >= colCount_ || row >= RowCount()) return kEmpty;
    return cells_[static_cast<size_t>(row)][static_cast<size_t>(col)];
}

void TStringGrid::SetColCount(int n) {
    CheckCount(n);
    if (n == colCount_) return;
    colCount_ = n;
    colWidths_.resize(static_cast<size_t>(n), defaultColWidth_);
    for (auto& row : cells_) row.resize(static_cast<size_t>(n));
    Changed();
}

void TStringGrid::SetRowCount(int n) {
    CheckCount(n);
    if (n == RowCount()) return;
    // New rows get the full column count, or Cells would index past their end.
    cells_.resize(static_cast<size_t>(n), std::vector<std::string>(static_cast<size_t>(colCount_)));
    Changed();
}

void TStringGrid::SetDefaultColWidth(int w) {
    bool same = w == defaultColWidth_;
    // With a default of 64 and one column at 100, setting 64 must still reset that column.
    for (int cw : colWidths_) same = same && cw == w;
    if (same) return;
    defaultColWidth_ = w;
    colWidths_.assign(static_cast<size_t>(colCount_), w);
    Changed();
}

void TStringGrid::SetColWidths(int col, int w) {
    if (col < 0 || col >= colCount_) throw net::Exception("Grid index out of range");
    Store(colWidths_[static_cast<size_t>(col)], w);
}

void TStringGrid::SetCells(int col, int row, std::string text) {
    if (col < 0 || row < 0 || col >= colCount_ || row >= RowCount()) throw net::Exception("Grid index out of range");
    Store(cells_[static_cast<size_t>(row)][static_cast<size_t>(col)], std::move(text));
}

}  // namespace ui
