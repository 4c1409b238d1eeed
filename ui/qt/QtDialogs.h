#pragma once
// The modal dialogs of ui/ as Qt dialogs. Each runs a nested Qt event
// loop, which goes on serving the message loop's descriptor, so sockets,
// timers and posted messages keep running while the user answers.

#include "ui/Application.h"
#include "ui/Dialogs.h"

#include <QStringList>
#include <QWidget>
#include <functional>

namespace ui::qt {

class TQtDialogs final : public TDialogs {
public:
    explicit TQtDialogs(TApplication& app) : app_(app) {}

    // The window a dialog belongs to: the main window while it is shown,
    // else none, so a dialog never hides behind a window in the tray.
    std::function<QWidget*()> Owner;

    void MessageBox(const std::string& text) override;
    std::optional<std::string> InputBox(const std::string& title, const std::string& prompt,
                                        const std::string& defaultValue) override;
    std::optional<std::string> SaveDialog(const TSaveDialog& dialog) override;

private:
    QWidget* OwnerWidget() const { return Owner ? Owner() : nullptr; }
    TApplication& app_;
};

// A save dialog's filter text as Qt's name filters: each description keeps
// its words and gets the patterns that are really used, so "All Files (*.*)"
// becomes "All Files (*)".
QStringList NameFilters(const std::string& filter);

}  // namespace ui::qt
