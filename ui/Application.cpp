/*
 * Turns state changes, escaping exceptions and dialog requests into calls on whatever front end is
 * attached. Exceptions from the loop arrive through OnException, those from a front end's handlers
 * through RunHandler; both end in HandleException, which shows the text through ShowMessage and
 * the current dialogs. showing_ links the last two, so a text already on screen is dropped. The
 * state setters store first and notify afterwards, so observers read the new values.
 */
#include "ui/Application.h"

#include "ui/CommandLine.h"
#include "ui/FdWrite.h"
#include "ui/Form.h"

#include <algorithm>
#include <unistd.h>

namespace ui {

namespace {

// Until a front end is attached: nothing is lost, nothing waits.
class TFallbackDialogs final : public TDialogs {
public:
    void MessageBox(const std::string& text) override { WriteLine(STDERR_FILENO, text); }
    std::optional<std::string> InputBox(const std::string&, const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> SaveDialog(const TSaveDialog&) override { return std::nullopt; }
};

TFallbackDialogs& Fallback() {
    static TFallbackDialogs d;
    return d;
}

}  // namespace

std::string ExceptionMessage(std::exception_ptr e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "Unknown exception";
    }
}

TApplication::TApplication(net::EventLoop& loop) : loop_(loop), dialogs_(&Fallback()) {
    loop_.OnException = [this](std::exception_ptr e) { HandleException(e); };
}

// The loop's callback captured this and would dangle if the loop outlived the application.
TApplication::~TApplication() { loop_.OnException = nullptr; }

void TApplication::Initialize(int argc, const char* const* argv) { params_ = ParamList(argc, argv); }

void TApplication::SetTitle(std::string t) {
    if (t == title_) return;
    title_ = std::move(t);
    Changed();
}

void TApplication::Minimize() {
    if (minimized_) return;
    minimized_ = true;
    Changed();
    if (OnMinimize) OnMinimize(this);
}

void TApplication::Restore() {
    if (!minimized_) return;
    minimized_ = false;
    Changed();
    if (OnRestore) OnRestore(this);
}

void TApplication::SetTaskbarVisible(bool v) {
    if (v == taskbarVisible_) return;
    taskbarVisible_ = v;
    Changed();
}

void TApplication::Run() {
    if (ShowMainForm && mainForm_) mainForm_->Show();
    while (!loop_.Terminating()) loop_.RunOnce(-1);
}

void TApplication::ShowMessage(const std::string& text) {
    // Registered while open, so that HandleException can see it. Boxes
    // opened inside the modal wait close first, so this one is the last.
    showing_.push_back(text);
    // Pops on a throw from MessageBox too; a text left behind would silence that message from then
    // on.
    struct Pop {
        std::vector<std::string>& v;
        ~Pop() { v.pop_back(); }
    } pop{showing_};
    dialogs_->MessageBox(text);
}

void TApplication::HandleException(std::exception_ptr e) {
    if (!e) return;
    std::string text = ExceptionMessage(e);
    // Compared by text alone: while a box shows "disk full", a second exception with that text is
    // dropped, whereas a different text opens its own box.
    if (std::find(showing_.begin(), showing_.end(), text) != showing_.end()) return;
    try {
        ShowMessage(text);
    } catch (...) {
        // A front end that cannot show a box leaves nothing more to try.
    }
}

void TApplication::RunHandler(const std::function<void()>& handler) {
    loop_.EnterHandler();
    try {
        handler();
    } catch (...) {
        HandleException(std::current_exception());
    }
    // Reached after a caught exception too, which keeps it paired with EnterHandler.
    loop_.LeaveHandler();
}

std::string TApplication::InputBox(const std::string& title, const std::string& prompt,
                                   const std::string& defaultValue) {
    auto answer = dialogs_->InputBox(title, prompt, defaultValue);
    // Only a cancel gives the default; a box emptied and confirmed returns the empty text.
    return answer ? *answer : defaultValue;
}

void TApplication::SetDialogs(TDialogs* d) { dialogs_ = d ? d : &Fallback(); }

}  // namespace ui
