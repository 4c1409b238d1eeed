#include "ui/qt/QtFrontEnd.h"

#include "ui/qt/Pictures.h"
#include "ui/qt/QtDialogs.h"
#include "ui/qt/QtWindow.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QFont>
#include <QSocketNotifier>
#include <QTimer>
#include <string>

namespace ui {

struct TQtFrontEnd::Impl {
    Impl(TApplication& a, const char* programName) : app(a), name(programName ? programName : "vantrelo") {
        argv[0] = name.data();
        // Only the program's name: the words of the command line are the
        // program's own switches, not Qt's.
        if (!QApplication::instance()) qapp = std::make_unique<QApplication>(argc, argv);
        // A message box closed while the window is in the tray must not end
        // the program; only closing the main form does.
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setWindowIcon(qt::PictureIcon("vantrelo"));
        // Close in width to the font the window's places were made for.
        QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                                   {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Tahoma"),
                                    QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                    QStringLiteral("DejaVu Sans Condensed")});

        dialogs = std::make_unique<qt::TQtDialogs>(app);
        dialogs->Owner = [this]() -> QWidget* {
            QWidget* w = window ? window->Window() : nullptr;
            return w && w->isVisible() && !w->isMinimized() ? w : nullptr;
        };
        app.SetDialogs(dialogs.get());
        app.PumpMessages = [this] {
            QCoreApplication::processEvents();
            app.Loop().ProcessPendingMessages();
        };

        // The loop's one descriptor is readable whenever a socket, a timer
        // or a resolver answer has work; posted messages are seen with
        // HasPending and get a pass of their own.
        app.Loop().SetWatchedFromOutside(true);
        notifier = std::make_unique<QSocketNotifier>(app.Loop().Fd(), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { Pass(); });
        again = std::make_unique<QTimer>();
        again->setSingleShot(true);
        again->setInterval(0);
        QObject::connect(again.get(), &QTimer::timeout, again.get(), [this] { Pass(); });
        // Messages posted outside any handler of ours (the tray's clicks)
        // are caught before Qt goes to sleep.
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, again.get(),
                         [this] {
                             if (app.Loop().HasPending()) Again();
                         });
    }

    ~Impl() {
        app.PumpMessages = nullptr;
        app.Loop().SetWatchedFromOutside(false);
        if (&app.Dialogs() == dialogs.get()) app.SetDialogs(nullptr);
        window.reset();
        again.reset();
        notifier.reset();
    }

    void Again() {
        if (again && !again->isActive()) again->start();
    }

    void Pass() {
        app.Loop().RunOnce(0);
        Settle();
    }

    // After every pass and handler: the window as the objects say, the end
    // of the program once it is terminated, and another pass while work waits.
    void Settle() {
        if (window) window->ApplyState();
        if (app.Terminated()) {
            QCoreApplication::exit(0);
            return;
        }
        if (app.Loop().HasPending()) Again();
    }

    void Run(const std::function<void()>& handler) {
        app.RunHandler(handler);
        Settle();
    }

    TApplication& app;
    std::string name;
    int argc = 1;
    char* argv[2] = {nullptr, nullptr};
    std::unique_ptr<QApplication> qapp;  // only when this front end made it; goes last
    std::unique_ptr<qt::TQtDialogs> dialogs;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> again;
    std::unique_ptr<qt::TQtWindow> window;
};

TQtFrontEnd::TQtFrontEnd(TApplication& app, const char* programName) : d_(std::make_unique<Impl>(app, programName)) {}

TQtFrontEnd::~TQtFrontEnd() = default;

void TQtFrontEnd::ShowForm(TForm& form) {
    d_->window.reset();
    d_->window = std::make_unique<qt::TQtWindow>(d_->app, form, [this](const std::function<void()>& f) { Run(f); });
    d_->window->OnStateChanged = [this] { d_->Again(); };
}

int TQtFrontEnd::Exec() {
    d_->Settle();
    if (d_->app.Terminated()) return 0;
    return QApplication::exec();
}

void TQtFrontEnd::Run(const std::function<void()>& handler) { d_->Run(handler); }

QWidget* TQtFrontEnd::Window() const { return d_->window ? d_->window->Window() : nullptr; }

QWidget* TQtFrontEnd::WidgetOf(const TControl& control) const {
    return d_->window ? d_->window->WidgetOf(control) : nullptr;
}

}  // namespace ui
