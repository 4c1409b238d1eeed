#pragma once
// A form as Qt widgets: one widget per control, at the control's place and
// size, showing its state. User input changes the control objects, whose
// handlers run through the given runner (the front end's handler scope).

#include "ui/Application.h"
#include "ui/Form.h"

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QStyle;

namespace ui::qt {

class TQtWindow {
public:
    using TRunner = std::function<void(const std::function<void()>&)>;

    // Builds the window, hidden; ApplyState shows it as the objects say.
    // The application must outlive it. The form may go first, but no Qt
    // event may be processed after that.
    TQtWindow(TApplication& app, TForm& form, TRunner run);
    ~TQtWindow();
    TQtWindow(const TQtWindow&) = delete;
    TQtWindow& operator=(const TQtWindow&) = delete;

    QWidget* Window() const;
    // nullptr for a control that has no widget.
    QWidget* WidgetOf(const TControl& control) const;

    // Shows, hides, minimises or restores the window to match the form and
    // the application. Deferred to here so that a handler's steps (hide,
    // then leave the task bar) reach the screen as one change.
    void ApplyState();
    // Runs when the state to apply has changed.
    std::function<void()> OnStateChanged;

private:
    class TFormWidget;
    void Build(TWinControl& container, QWidget* parent);
    QWidget* Make(TControl& control, QWidget* parent);
    void SyncForm();
    void SyncTitle();
    void SetTabOrder();
    void UserChangedState();
    void UserClosed();
    void StateChanged();
    void Run(const std::function<void()>& f) { run_(f); }

    TApplication& app_;
    TForm* form_;
    TRunner run_;
    std::unique_ptr<QStyle> boxStyle_;  // outlives the widgets that use it
    std::unique_ptr<TFormWidget> window_;
    std::map<const TControl*, QWidget*> widgets_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // watched by the controls' callbacks
    std::vector<std::function<void()>> flushes_;  // views brought up to date once per pass
    bool raise_ = false;
};

}  // namespace ui::qt
