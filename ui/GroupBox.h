/*
 * Adds a caption to a container control; writes go through Store, not straight to the field.
 */
#pragma once
// A framed, captioned container.

#include "ui/Control.h"

#include <string>

namespace ui {

class TGroupBox : public TWinControl {
public:
    const std::string& Caption() const { return caption_; }
    void SetCaption(std::string v) { Store(caption_, std::move(v)); }

private:
    std::string caption_;
};

}  // namespace ui
