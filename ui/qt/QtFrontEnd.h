#pragma once
// The desktop front end on Qt 6 Widgets. It owns the QApplication, keeps
// the message loop running under Qt's event loop (one watched descriptor),
// shows the main form as a real window and answers the dialogs of ui/
// with Qt's. Nothing of Qt shows in this header.
//
// Create it right after the application and before anything that needs Qt
// (the notification area, the form); the application must outlive it.

#include "ui/Application.h"
#include "ui/Form.h"

#include <functional>
#include <memory>

class QWidget;

namespace ui {

class TQtFrontEnd {
public:
    // Attaches itself as the application's dialogs and its way to process
    // pending messages. Uses the QApplication that exists, or creates one.
    explicit TQtFrontEnd(TApplication& app, const char* programName = "vantrelo");
    ~TQtFrontEnd();
    TQtFrontEnd(const TQtFrontEnd&) = delete;
    TQtFrontEnd& operator=(const TQtFrontEnd&) = delete;

    // Builds the form's window, which then follows the form: the form's own
    // code (FormCreate) decides whether it is shown. Destroy the form first;
    // no event is processed after that.
    void ShowForm(TForm& form);

    // Runs Qt's event loop until the application is terminated (the main
    // form closed); returns the exit status.
    int Exec();

    // Runs a handler for user input: escaping exceptions go to the
    // application's box, and the window and loop are brought up to date.
    void Run(const std::function<void()>& handler);

    // For tests: the window and the widget of one control.
    QWidget* Window() const;
    QWidget* WidgetOf(const TControl& control) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace ui
