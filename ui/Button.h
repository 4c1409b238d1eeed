#pragma once
// A push button.

#include "ui/Control.h"

#include <string>

namespace ui {

class TButton : public TControl {
public:
    const std::string& Caption() const { return caption_; }
    void SetCaption(std::string v) { Store(caption_, std::move(v)); }

    // A user's click: a disabled button does not react.
    void Click() {
        if (Enabled() && OnClick) OnClick(this);
    }

    TNotifyEvent OnClick;

private:
    std::string caption_;
};

}  // namespace ui
