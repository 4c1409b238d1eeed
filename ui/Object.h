#pragma once
// The roots of the class tree of the window's objects, and their plain
// event type.

#include <functional>
#include <string>

namespace ui {

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
};

// An event handler; Sender is the object that raises it. An unset event is
// skipped.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// Anything with a name on the form. Ownership is plain C++: the form holds
// its components as members.
class TComponent : public TObject {
public:
    std::string Name;
};

}  // namespace ui
