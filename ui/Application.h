#pragma once
// The application object: title, minimise and restore, the message loop,
// the central exception handling and the way to the front end's dialogs.

#include "net/EventLoop.h"
#include "ui/Dialogs.h"
#include "ui/Object.h"

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ui {

class TForm;

class TApplication : public TComponent {
public:
    // Installs HandleException as the loop's OnException.
    explicit TApplication(net::EventLoop& loop);
    ~TApplication() override;

    net::EventLoop& Loop() const { return loop_; }

    // Keeps the command-line arguments (argv after the program name).
    void Initialize(int argc, const char* const* argv);
    const std::vector<std::string>& Params() const { return params_; }
    void SetParams(std::vector<std::string> params) { params_ = std::move(params); }

    // The task bar entry's text, apart from the main window's caption.
    const std::string& Title() const { return title_; }
    void SetTitle(std::string t);

    // Whether Run shows the main form first.
    bool ShowMainForm = true;
    TForm* MainForm() const { return mainForm_; }
    // Not owned; the form clears it when it is destroyed.
    void SetMainForm(TForm* f) { mainForm_ = f; }

    // OnMinimize runs after the application is minimised, OnRestore after
    // it is restored; each only on a real change.
    void Minimize();
    void Restore();
    bool Minimized() const { return minimized_; }
    TNotifyEvent OnMinimize;
    TNotifyEvent OnRestore;
    bool TaskbarVisible() const { return taskbarVisible_; }
    void SetTaskbarVisible(bool v);

    // One pass of the loop without waiting. A front end with events of its
    // own sets PumpMessages to process those as well.
    void ProcessMessages() {
        if (PumpMessages)
            PumpMessages();
        else
            loop_.ProcessPendingMessages();
    }
    std::function<void()> PumpMessages;
    // Ends Run after the running pass.
    void Terminate() { loop_.Terminate(); }
    bool Terminated() const { return loop_.Terminating(); }
    void Run();

    // Shows the exception's message in a message box and goes on. A text
    // whose box is still showing is not shown again, so a lasting fault
    // cannot stack boxes.
    void HandleException(std::exception_ptr e);
    // Runs one handler for a front end: an escaping exception goes to
    // HandleException, and deferred frees wait until it has returned.
    void RunHandler(const std::function<void()>& handler);

    // The modal dialogs, through the front end.
    void ShowMessage(const std::string& text);
    // Cancel returns defaultValue.
    std::string InputBox(const std::string& title, const std::string& prompt, const std::string& defaultValue);
    TDialogs& Dialogs() const { return *dialogs_; }
    // Not owned; nullptr goes back to the fallback, which writes message
    // texts to standard error and cancels the other dialogs.
    void SetDialogs(TDialogs* d);

    // Runs after every change of Title, Minimized or TaskbarVisible.
    std::function<void()> OnViewChanged;

private:
    void Changed() {
        if (OnViewChanged) OnViewChanged();
    }

    net::EventLoop& loop_;
    TDialogs* dialogs_;
    std::vector<std::string> params_;
    std::string title_;
    TForm* mainForm_ = nullptr;
    bool minimized_ = false;
    bool taskbarVisible_ = true;
    std::vector<std::string> showing_;  // texts of the open message boxes
};

// The text an exception shows: what() for std::exception.
std::string ExceptionMessage(std::exception_ptr e);

}  // namespace ui
