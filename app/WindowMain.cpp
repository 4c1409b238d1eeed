// The program with its window, loaded by the executable only when a window
// is wanted: the headless proxy then never maps the toolkit's libraries.
#include "app/Form.h"
#include "app/Switches.h"
#include "trayicon/qt/QtNotificationArea.h"
#include "ui/headless/SignalWatch.h"
#include "ui/qt/QtFrontEnd.h"

#include <csignal>

extern "C" __attribute__((visibility("default"))) int VantreloRunWindow(int argc, char** argv) {
    // A broken connection is an error code, never a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // The main thread's loop: every object of the window and the proxy on
    // this thread is built on it.
    net::EventLoop loop;
    ui::TApplication application(loop);
    application.ShowMainForm = false;
    application.Initialize(argc, argv);
    application.SetTitle("Vantrelos");
    ui::TQtFrontEnd frontEnd(application, argc > 0 ? argv[0] : "vantrelo");
    // A command line the program cannot take: the box, then status 2, as
    // without a window.
    if (std::string error = app::UsageError(application.Params(), true); !error.empty()) {
        application.ShowMessage(error);
        return 2;
    }
    trayicon::TQtNotificationArea tray(application.Loop());
    // Always given: a tray may turn up after the start.
    app::TForm1 form(application, &tray);
    application.SetMainForm(&form);
    frontEnd.ShowForm(form);
    // A logout's SIGTERM, or ^C in the terminal, ends the program as Exit
    // does, but with the server stopped first as Stop does, so the log gets
    // its close line; SIGHUP reloads as without a window.
    ui::TSignalWatch signals(application.Loop(), [&](int signo) {
        frontEnd.Run([&] {
            if (signo == SIGHUP) {
                form.Reload();
                return;
            }
            struct Exit {
                app::TForm1& form;
                ~Exit() { form.ExitButClick(); }
            } exit{form};
            if (form.StopBut.Enabled()) form.StopButClick();
        });
    });
    application.RunHandler([&] { form.FormCreate(); });
    return frontEnd.Exec();
}
