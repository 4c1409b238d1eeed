#pragma once
// Static text and a picture.

#include "ui/Control.h"

#include <string>

namespace ui {

class TLabel : public TControl {
public:
    const std::string& Caption() const { return caption_; }
    void SetCaption(std::string v) { Store(caption_, std::move(v)); }

private:
    std::string caption_;
};

// Picture is the name of a resource that the front end knows how to draw.
class TImage : public TControl {
public:
    const std::string& Picture() const { return picture_; }
    void SetPicture(std::string v) { Store(picture_, std::move(v)); }

private:
    std::string picture_;
};

}  // namespace ui
