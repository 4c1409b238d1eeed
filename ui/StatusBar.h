#pragma once
// A status line of one text.

#include "ui/Control.h"

#include <string>

namespace ui {

class TStatusBar : public TControl {
public:
    const std::string& SimpleText() const { return text_; }
    void SetSimpleText(std::string v) { Store(text_, std::move(v)); }

    // Shown when the pointer rests on the line.
    const std::string& Hint() const { return hint_; }
    void SetHint(std::string v) { Store(hint_, std::move(v)); }

    bool SizeGrip() const { return sizeGrip_; }
    void SetSizeGrip(bool v) { Store(sizeGrip_, v); }

private:
    std::string text_;
    std::string hint_;
    bool sizeGrip_ = true;
};

}  // namespace ui
