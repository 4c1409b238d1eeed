#pragma once
// The real window under Qt's offscreen platform: the program's form on a
// fresh loop with the Qt front end, helpers that wait on Qt's event loop
// with a deadline, and answer modal dialogs as a user would. The test's own
// peers are those of tests/support.

#include "app/Form.h"
#include "net/EventLoop.h"
#include "support/Peer.h"
#include "support/Socks4.h"
#include "ui/Application.h"
#include "ui/qt/QtFrontEnd.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace qttest {

using namespace std::chrono_literals;

// Processes Qt's events (the loop runs under them) until pred holds or the
// time is up; returns pred().
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s);

// Answers modal dialogs as they open: each one that becomes the active
// modal widget goes to answer, which closes it (accept or reject). Past the
// deadline, a dialog still open, or opened later, fails the test and is
// closed unanswered, so that the test ends instead of waiting in it.
class DialogAnswerer {
public:
    using Answer = std::function<void(QWidget* dialog)>;
    explicit DialogAnswerer(Answer answer, std::chrono::milliseconds deadline = 10s);
    ~DialogAnswerer();
    int Answered() const { return answered_; }

private:
    Answer answer_;
    QTimer timer_;
    QPointer<QWidget> last_;  // a later dialog may reuse a closed one's address
    int answered_ = 0;
    std::chrono::steady_clock::time_point deadline_;
};

// For the whole run: a modal dialog that stays open while no answerer
// watches fails the test that opened it and is closed, since nobody else
// would close it.
void WatchForUnansweredDialogs();

class QtWindowTest : public ::testing::Test {
protected:
    ~QtWindowTest() override;

    // The window as the program makes it, with the given command line.
    void Create(std::vector<std::string> params = {}, trayicon::TNotificationArea* area = nullptr);
    template <class W>
    W* Widget(const ui::TControl& c) const {
        return qobject_cast<W*>(gui->WidgetOf(c));
    }
    QWidget* Window() const { return gui->Window(); }
    // The status bar's text as the window shows it.
    QString StatusText() const;

    net::EventLoop loop;
    ui::TApplication app{loop};
    std::unique_ptr<ui::TQtFrontEnd> gui;
    std::unique_ptr<app::TForm1> form;
};

}  // namespace qttest
