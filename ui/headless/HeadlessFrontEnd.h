#pragma once
// The front end without a display. It prints every change of the status
// line on standard output (and passes it to systemd when run as a notify
// service) and every message box text on standard error,
// one line each; asks input boxes at a terminal and cancels them
// otherwise; answers the save dialog with a preset name. SIGINT and
// SIGTERM call OnStopRequest from the message loop, SIGHUP OnReloadRequest.
//
// Create it right after the application, before the main form, so that
// dialogs raised while the form is created reach it; watch the status bar
// before the form writes its first text. The application must outlive it.

#include "ui/Application.h"
#include "ui/StatusBar.h"
#include "ui/headless/SignalWatch.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace ui {

struct THeadlessStreams {
    int In = STDIN_FILENO;
    int Out = STDOUT_FILENO;
    int Err = STDERR_FILENO;
};

class THeadlessFrontEnd final : public TDialogs {
public:
    // Attaches itself as the application's dialogs and starts watching the
    // two signals.
    explicit THeadlessFrontEnd(TApplication& app, THeadlessStreams io = {});
    ~THeadlessFrontEnd();
    THeadlessFrontEnd(const THeadlessFrontEnd&) = delete;
    THeadlessFrontEnd& operator=(const THeadlessFrontEnd&) = delete;

    // Prints the bar's text now if it has one, then each change; only the
    // bar watched last is printed. Either of the two may be destroyed first.
    void WatchStatusBar(TStatusBar& bar);
    // What the service status adds to the status line (its standard output
    // stays the status line alone); sent again when it changes.
    void SetServiceSuffix(const std::string& suffix);

    // The name every save dialog is answered with; without one it is
    // cancelled.
    void SetSaveAnswer(std::string fileName) { saveAnswer_ = std::move(fileName); }
    void ClearSaveAnswer() { saveAnswer_.reset(); }

    // Runs on SIGINT or SIGTERM; unset, the application is terminated.
    std::function<void()> OnStopRequest;
    // Runs on SIGHUP; unset, the signal is ignored.
    std::function<void()> OnReloadRequest;

    void MessageBox(const std::string& text) override;
    std::optional<std::string> InputBox(const std::string& title, const std::string& prompt,
                                        const std::string& defaultValue) override;
    std::optional<std::string> SaveDialog(const TSaveDialog& dialog) override;

private:
    class TStatusPrinter;
    std::optional<std::string> ReadLine();

    TApplication& app_;
    THeadlessStreams io_;
    std::shared_ptr<TStatusPrinter> printer_;
    std::optional<std::string> saveAnswer_;
    std::string inbuf_;
    bool inEof_ = false;
    TSignalWatch signals_;
};

}  // namespace ui
