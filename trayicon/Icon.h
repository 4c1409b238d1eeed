#pragma once
// The component's picture. Picture is the name of a resource (or a file)
// that the notification area's back end knows how to draw; an empty name
// is an empty icon.

#include <string>
#include <utility>

namespace trayicon {

class TIcon {
public:
    TIcon() = default;
    explicit TIcon(std::string picture) : picture_(std::move(picture)) {}

    const std::string& Picture() const { return picture_; }
    void SetPicture(std::string v) { picture_ = std::move(v); }
    bool Empty() const { return picture_.empty(); }

private:
    std::string picture_;
};

}  // namespace trayicon
