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

int answerers = 0;  // the live ones, on the test's thread

// Closes w as its Cancel button would: a dialog rejects whatever its buttons.
void CloseUnanswered(QWidget* w) {
    if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    else w->close();
}

}  // namespace

DialogAnswerer::DialogAnswerer(Answer answer, std::chrono::milliseconds deadline)
    : answer_(std::move(answer)), deadline_(std::chrono::steady_clock::now() + deadline) {
    ++answerers;
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        QWidget* w = OpenDialog();
        if (std::chrono::steady_clock::now() > deadline_) {
            if (w) {
                ADD_FAILURE() << "a dialog was still open at the deadline: " << w->windowTitle().toStdString();
                CloseUnanswered(w);
            }
            return;
        }
        if (!w || w == last_ || !w->isVisible()) return;
        last_ = w;
        ++answered_;
        answer_(w);
    });
    timer_.start();
}

void WatchForUnansweredDialogs() {
    auto* watch = new QTimer(qApp);
    static QPointer<QWidget> seen;
    static std::chrono::steady_clock::time_point since;
    watch->setInterval(100);
    QObject::connect(watch, &QTimer::timeout, [] {
        QWidget* w = answerers > 0 ? nullptr : OpenDialog();
        if (w != seen) {
            seen = w;
            since = std::chrono::steady_clock::now();
            return;
        }
        if (w && std::chrono::steady_clock::now() - since > 2s) {
            ADD_FAILURE() << "a dialog opened that no answerer watched: " << w->windowTitle().toStdString();
            CloseUnanswered(w);
            seen = nullptr;
        }
    });
    watch->start();
}

DialogAnswerer::~DialogAnswerer() {
    timer_.stop();
    --answerers;
}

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
