#pragma once
// A one-line text box.

#include "ui/Control.h"

#include <string>

namespace ui {

class TEdit : public TControl {
public:
    const std::string& Text() const { return text_; }
    // From code or from the user: OnChange runs for every real change.
    void SetText(std::string text);

    TNotifyEvent OnChange;

private:
    std::string text_;
};

}  // namespace ui
