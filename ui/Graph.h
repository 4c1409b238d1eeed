#pragma once
// A strip that draws two rates over time, their limits as level lines and
// a count as a thin third line; the front end paints what it holds.

#include "ui/Control.h"

#include <string>
#include <utility>
#include <vector>

namespace ui {

struct TGraphView {
    std::vector<double> first;   // oldest first, in units of the scale
    std::vector<double> second;
    std::vector<double> count;   // 0..1 of the strip's height
    double scale = 1;            // the value at the top
    double firstLimit = -1;      // below 0: none
    double secondLimit = -1;
    std::string firstText;       // the current values as text
    std::string secondText;
    std::string countText;
    std::string scaleText;       // what the top stands for
    size_t capacity = 120;  // samples the width stands for
};

class TGraph : public TControl {
public:
    const TGraphView& View() const { return view_; }
    void SetView(TGraphView v) {
        view_ = std::move(v);
        Changed();
    }

private:
    TGraphView view_;
};

}  // namespace ui
