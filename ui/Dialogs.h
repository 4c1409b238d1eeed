#pragma once
// What a front end implements to show the modal dialogs. Each call returns
// when the user has answered; while it waits, the front end keeps the
// message loop running, so sockets and timers go on.

#include <optional>
#include <string>

namespace ui {

class TSaveDialog;

class TDialogs {
public:
    // One text and an OK button.
    virtual void MessageBox(const std::string& text) = 0;
    // A title, a prompt and one text box filled with defaultValue; the text
    // on OK, nullopt on Cancel.
    virtual std::optional<std::string> InputBox(const std::string& title, const std::string& prompt,
                                                const std::string& defaultValue) = 0;
    // The name the user chose, as typed (the dialog adds DefaultExt);
    // nullopt when cancelled.
    virtual std::optional<std::string> SaveDialog(const TSaveDialog& dialog) = 0;

protected:
    ~TDialogs() = default;
};

}  // namespace ui
