/*
 * Keeps the parent and child links consistent from both ends, neither side owning the other.
 */
#include "ui/Control.h"

#include <algorithm>

namespace ui {

TControl::~TControl() {
    // No notification from here: the derived parts are already gone.
    if (parent_) std::erase(parent_->children_, this);
}

void TControl::SetBounds(int left, int top, int width, int height) {
    if (left_ == left && top_ == top && width_ == width && height_ == height) return;
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    // One notification for the four fields, so an observer sees no half-moved control.
    Changed();
}

void TControl::SetParent(TWinControl* p) {
    if (p == parent_ || p == this) return;
    if (parent_) std::erase(parent_->children_, this);
    parent_ = p;
    if (p) p->children_.push_back(this);
    Changed();
}

TWinControl::~TWinControl() {
    // Children may outlive this container, and their destructors would otherwise reach into its
    // list.
    for (TControl* c : children_) c->parent_ = nullptr;
    children_.clear();
}

}  // namespace ui
