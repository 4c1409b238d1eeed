#include "ui/headless/HeadlessFrontEnd.h"

#include "ui/FdWrite.h"
#include "ui/headless/ServiceNotify.h"

#include <cerrno>
#include <csignal>
#include <chrono>

namespace ui {

// Shared with the bar's callback, which holds it weakly, so that neither
// the bar nor the front end has to outlive the other.
class THeadlessFrontEnd::TStatusPrinter {
public:
    explicit TStatusPrinter(int fd) : fd_(fd) {}
    void Show(const std::string& text) {
        if (started_ ? text == last_ : text.empty()) return;
        started_ = true;
        last_ = text;
        WriteLine(fd_, text);
        ServiceStatus(text + suffix_);
    }
    void SetSuffix(const std::string& suffix) {
        if (suffix == suffix_) return;
        suffix_ = suffix;
        if (started_) ServiceStatus(last_ + suffix_);
    }

private:
    int fd_;
    bool started_ = false;
    std::string last_;
    std::string suffix_;
};

THeadlessFrontEnd::THeadlessFrontEnd(TApplication& app, THeadlessStreams io)
    : app_(app),
      io_(io),
      signals_(app.Loop(), [this](int signo) {
          if (signo == SIGHUP) {
              ServiceNotify("RELOADING=1");
              if (OnReloadRequest) OnReloadRequest();
              ServiceNotify("READY=1");
              return;
          }
          ServiceNotify("STOPPING=1");
          if (OnStopRequest)
              OnStopRequest();
          else
              app_.Terminate();
      }) {
    app_.SetDialogs(this);
}

THeadlessFrontEnd::~THeadlessFrontEnd() {
    if (&app_.Dialogs() == this) app_.SetDialogs(nullptr);
}

void THeadlessFrontEnd::WatchStatusBar(TStatusBar& bar) {
    // A fresh printer: a bar watched before falls silent.
    printer_ = std::make_shared<TStatusPrinter>(io_.Out);
    std::weak_ptr<TStatusPrinter> weak = printer_;
    bar.OnViewChanged = [weak, &bar] {
        if (auto p = weak.lock()) p->Show(bar.SimpleText());
    };
    printer_->Show(bar.SimpleText());
}

void THeadlessFrontEnd::SetServiceSuffix(const std::string& suffix) {
    if (printer_) printer_->SetSuffix(suffix);
}

void THeadlessFrontEnd::MessageBox(const std::string& text) { WriteLine(io_.Err, text); }

std::optional<std::string> THeadlessFrontEnd::InputBox(const std::string&, const std::string& prompt,
                                                       const std::string&) {
    if (!isatty(io_.In)) return std::nullopt;
    WriteAll(io_.Err, prompt + " ");
    auto line = ReadLine();
    if (!line) WriteAll(io_.Err, "\n");
    return line;
}

std::optional<std::string> THeadlessFrontEnd::SaveDialog(const TSaveDialog&) { return saveAnswer_; }

// One line from the terminal. The loop goes on while the user types, as it
// does behind a modal dialog; the end of input or of the program cancels.
std::optional<std::string> THeadlessFrontEnd::ReadLine() {
    auto readSome = [this] {
        char buf[4096];
        ssize_t n = ::read(io_.In, buf, sizeof buf);
        if (n > 0)
            inbuf_.append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            inEof_ = true;
    };
    auto ready = [this] { return inEof_ || inbuf_.find('\n') != std::string::npos; };
    if (!ready()) {
        net::EventLoop& loop = app_.Loop();
        net::RegId reader = loop.AddReader(io_.In, readSome);
        if (reader) {
            loop.WaitUntil(ready, std::chrono::steady_clock::time_point::max());
            loop.RemoveReader(reader);
        } else {
            while (!ready()) readSome();
        }
    }
    size_t nl = inbuf_.find('\n');
    if (nl == std::string::npos && inbuf_.empty()) return std::nullopt;
    // A last line without its line feed still counts.
    std::string line = inbuf_.substr(0, nl);
    inbuf_.erase(0, nl == std::string::npos ? nl : nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace ui
