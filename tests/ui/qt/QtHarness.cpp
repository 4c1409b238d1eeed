#include "QtHarness.h"

#include <QDialog>
#include <QLabel>
#include <QStatusBar>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace qttest {

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        // Short slices: the test's own sockets are looked at by pred, which
        // no Qt event announces.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

namespace {

// The modal dialog on show: the active modal widget, or, while the window
// system has not made it active yet, a visible modal dialog.
QWidget* OpenDialog() {
    if (QWidget* w = QApplication::activeModalWidget()) return w;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->isModal()) return d;
    return nullptr;
}

}  // namespace

DialogAnswerer::DialogAnswerer(Answer answer, std::chrono::milliseconds deadline)
    : answer_(std::move(answer)), deadline_(std::chrono::steady_clock::now() + deadline) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        if (std::chrono::steady_clock::now() > deadline_) {
            timer_.stop();
            // A dialog nobody answered would hold the test for ever.
            if (QWidget* w = OpenDialog()) {
                ADD_FAILURE() << "a dialog was still open at the deadline";
                w->close();
            }
            return;
        }
        QWidget* w = OpenDialog();
        if (!w || w == last_ || !w->isVisible()) return;
        last_ = w;
        ++answered_;
        answer_(w);
    });
    timer_.start();
}

DialogAnswerer::~DialogAnswerer() { timer_.stop(); }

QtWindowTest::~QtWindowTest() {
    // The form first: the window must not outlive what it shows.
    form.reset();
    gui.reset();
}

void QtWindowTest::Create(std::vector<std::string> params, trayicon::TNotificationArea* area) {
    app.ShowMainForm = false;
    app.SetParams(std::move(params));
    app.SetTitle("Vantrelos");
    gui = std::make_unique<ui::TQtFrontEnd>(app);
    form = std::make_unique<app::TForm1>(app, area);
    app.SetMainForm(form.get());
    gui->ShowForm(*form);
    gui->Run([this] { form->FormCreate(); });
}

QString QtWindowTest::StatusText() const {
    auto* bar = Widget<QStatusBar>(form->StatusBar1);
    if (!bar) return {};
    auto* label = bar->findChild<QLabel*>();
    return label ? label->text() : QString();
}

}  // namespace qttest
