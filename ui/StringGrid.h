#pragma once
// A grid of text cells. Growing RowCount adds empty rows at the end;
// shrinking it drops the last rows with their texts.

#include "ui/Control.h"
#include "ui/PopupMenu.h"

#include <string>
#include <vector>

namespace ui {

enum TGridOption : unsigned {
    goFixedVertLine = 1u << 0,
    goFixedHorzLine = 1u << 1,
    goVertLine = 1u << 2,
    goHorzLine = 1u << 3,
    goRangeSelect = 1u << 4,
    goColSizing = 1u << 5,
    goRowSelect = 1u << 6,
    goThumbTracking = 1u << 7,
};

class TStringGrid : public TControl {
public:
    TStringGrid();

    int ColCount() const { return colCount_; }
    int RowCount() const { return static_cast<int>(cells_.size()); }
    int FixedCols() const { return fixedCols_; }
    int FixedRows() const { return fixedRows_; }
    int DefaultColWidth() const { return defaultColWidth_; }
    int DefaultRowHeight() const { return defaultRowHeight_; }
    int ColWidths(int col) const;
    unsigned Options() const { return options_; }
    // Outside the grid the text is empty.
    const std::string& Cells(int col, int row) const;

    void SetColCount(int n);
    void SetRowCount(int n);
    void SetFixedCols(int n) { Store(fixedCols_, n); }
    void SetFixedRows(int n) { Store(fixedRows_, n); }
    // Sets every column to the new width, those set one by one too.
    void SetDefaultColWidth(int w);
    void SetDefaultRowHeight(int h) { Store(defaultRowHeight_, h); }
    void SetColWidths(int col, int w);
    void SetOptions(unsigned o) { Store(options_, o); }
    // Raises net::Exception for a cell outside the grid.
    void SetCells(int col, int row, std::string text);

    // The menu of a right click, or none; not owned.
    TPopupMenu* PopupMenu = nullptr;
    // The row a right click was on, as the menu's handlers read it.
    int PopupRow() const { return popupRow_; }
    // A right click on a row: true when the menu is to show.
    bool ContextPopup(int row) {
        if (!PopupMenu || row < fixedRows_ || row >= RowCount()) return false;
        popupRow_ = row;
        return PopupMenu->Popup();
    }

private:
    int popupRow_ = -1;
    int colCount_ = 5;
    int fixedCols_ = 1;
    int fixedRows_ = 1;
    int defaultColWidth_ = 64;
    int defaultRowHeight_ = 24;
    unsigned options_ = goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine | goRangeSelect;
    std::vector<int> colWidths_;
    std::vector<std::vector<std::string>> cells_;  // [row][col]
};

}  // namespace ui
