#pragma once
// A context menu: items with a caption, an enabled state and a click
// handler. A control that has one asks it to pop up on a right click;
// OnPopup runs first, so the owner can enable the items for what was
// clicked, and the front end then shows the items as they are.

#include "ui/Object.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {

class TMenuItem : public TComponent {
public:
    std::string Caption;
    bool Enabled = true;
    TNotifyEvent OnClick;
    // As the user's choice: nothing runs for a disabled item.
    void Click() {
        if (Enabled && OnClick) OnClick(this);
    }
};

class TPopupMenu : public TComponent {
public:
    // Items are held by address: add them all before the menu first shows.
    TMenuItem& Add(std::string caption) {
        items_.push_back(std::make_unique<TMenuItem>());
        items_.back()->Caption = std::move(caption);
        return *items_.back();
    }
    size_t Count() const { return items_.size(); }
    TMenuItem& Items(size_t i) const { return *items_.at(i); }
    // The item of that caption, or none.
    TMenuItem* Find(const std::string& caption) const {
        for (const auto& i : items_)
            if (i->Caption == caption) return i.get();
        return nullptr;
    }
    // Before the menu shows; false keeps it closed.
    std::function<bool(TPopupMenu&)> OnPopup;
    bool Popup() { return !OnPopup || OnPopup(*this); }

private:
    std::vector<std::unique_ptr<TMenuItem>> items_;
};

}  // namespace ui
