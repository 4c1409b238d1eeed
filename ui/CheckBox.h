#pragma once
// A check box. Handlers rely on a tick set from code running OnClick at once,
// inside the caller, and only when the state changes; a handler may set the
// tick again, which re-enters it.

#include "ui/Control.h"

#include <string>

namespace ui {

class TCheckBox : public TControl {
public:
    const std::string& Caption() const { return caption_; }
    void SetCaption(std::string v) { Store(caption_, std::move(v)); }

    bool Checked() const { return checked_; }
    void SetChecked(bool v) {
        if (!Store(checked_, v)) return;
        if (OnClick) OnClick(this);
    }

    // A user's click toggles the tick; a disabled box does not react.
    void Click() {
        if (Enabled()) SetChecked(!checked_);
    }

    TNotifyEvent OnClick;

private:
    std::string caption_;
    bool checked_ = false;
};

}  // namespace ui
