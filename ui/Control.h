#pragma once
// The base of every visible control: place, size, enabled and visible state.
//
// A front end observes a control through OnViewChanged, which runs after
// every real change of the control's state; it then reads the state back.
// It belongs to the front end alone (one observer per control). User input
// from a front end goes through the control's own methods, so the control's
// handlers run exactly as they do for code.

#include "ui/Object.h"

#include <functional>
#include <utility>
#include <vector>

namespace ui {

class TWinControl;

class TControl : public TComponent {
public:
    TControl() = default;
    ~TControl() override;

    int Left() const { return left_; }
    int Top() const { return top_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    bool Enabled() const { return enabled_; }
    bool Visible() const { return visible_; }
    int TabOrder() const { return tabOrder_; }
    TWinControl* Parent() const { return parent_; }

    void SetLeft(int v) { Store(left_, v); }
    void SetTop(int v) { Store(top_, v); }
    void SetWidth(int v) { Store(width_, v); }
    void SetHeight(int v) { Store(height_, v); }
    void SetBounds(int left, int top, int width, int height);
    void SetEnabled(bool v) { Store(enabled_, v); }
    void SetVisible(bool v) { Store(visible_, v); }
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    void SetTabOrder(int v) { Store(tabOrder_, v); }
    // Moves the control into a container; nullptr takes it out. Links are
    // cleared from both sides when either is destroyed.
    void SetParent(TWinControl* p);

    std::function<void()> OnViewChanged;

protected:
    void Changed() {
        if (OnViewChanged) OnViewChanged();
    }
    // Sets a field and reports a real change; true when it changed.
    template <class T, class U>
    bool Store(T& field, U&& value) {
        if (field == value) return false;
        field = std::forward<U>(value);
        Changed();
        return true;
    }

private:
    friend class TWinControl;
    int left_ = 0;
    int top_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool enabled_ = true;
    bool visible_ = true;
    int tabOrder_ = 0;
    TWinControl* parent_ = nullptr;
};

// A control that holds others. It does not own them.
class TWinControl : public TControl {
public:
    ~TWinControl() override;

    int ControlCount() const { return static_cast<int>(children_.size()); }
    TControl* Controls(int i) const { return children_.at(static_cast<size_t>(i)); }

private:
    friend class TControl;
    std::vector<TControl*> children_;
};

}  // namespace ui
