// The program: the application, a front end, the main window.
#include "app/Form.h"
#include "app/Switches.h"
#include "ui/headless/HeadlessFrontEnd.h"
#ifdef VANTRELO_QT
#include "trayicon/qt/QtNotificationArea.h"
#include "ui/qt/QtFrontEnd.h"
#endif

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kHelp =
    "Vantrelo V 1.13 BETA - a SOCKS version 4 proxy\n"
    "\n"
    "Switches (matched by their first letters, in any case):\n"
    "  -P<port>          the port to listen on, e.g. -P1080\n"
    "  -GO               start listening at once (needs -P)\n"
    "  -RH<host> <port>  chain to the upstream SOCKS4 server host:port\n"
    "  -TRAY             minimising moves the program into the notification area\n"
    "  -MIN              start minimised\n"
    "  -RES              admit only the clients listed in ok_hosts.txt\n"
    "  -LOG<file>        log connections to file (in place of the file dialog)\n"
    "  -LIMSEND<kpm>     limit data towards destinations, kilobytes per minute\n"
    "  -LIMRECV<kpm>     limit data back to clients, kilobytes per minute\n"
    "  -NOGUI            run without a window (also when there is no display)\n"
    "  -HELP             print this text\n";

constexpr const char* kUsage = "usage: vantrelo -NOGUI -P<port> -GO [switches]   (vantrelo -HELP lists them)\n";

#ifdef VANTRELO_QT
// The window, unless -NOGUI says otherwise or there is no display to show it on.
bool WantWindow(const std::vector<std::string>& words) {
    if (app::AnySwitch(words, "-NOGUI")) return false;
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(var);
        if (v && *v) return true;
    }
    return false;
}

int RunWindow(ui::TApplication& application, const char* programName) {
    ui::TQtFrontEnd frontEnd(application, programName);
    trayicon::TQtNotificationArea tray(application.Loop());
    app::TForm1 form(application, trayicon::TQtNotificationArea::Available() ? &tray : nullptr);
    application.SetMainForm(&form);
    frontEnd.ShowForm(form);
    application.RunHandler([&] { form.FormCreate(); });
    return frontEnd.Exec();
}
#endif

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (app::AnySwitch(words, "-HELP")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    ui::TApplication application;
    application.ShowMainForm = false;
    application.Initialize(argc, argv);
    application.SetTitle("Vantrelos");
#ifdef VANTRELO_QT
    if (WantWindow(words)) return RunWindow(application, argc > 0 ? argv[0] : "vantrelo");
#endif

    ui::THeadlessFrontEnd frontEnd(application);
    app::TForm1 form(application);
    application.SetMainForm(&form);
    frontEnd.WatchStatusBar(form.StatusBar1);
    frontEnd.OnStopRequest = [&] {
        // As the Stop button does, so the log gets its close line.
        if (form.StopBut.Enabled()) form.StopButClick();
        application.Terminate();
    };
    application.RunHandler([&] { form.FormCreate(); });

    bool go = app::AnySwitch(words, "-GO");
    if (!go || form.LocalPort.Text().empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!form.StopBut.Enabled()) return 1;  // listening failed; the error is on standard error
    application.Run();
    return 0;
}
