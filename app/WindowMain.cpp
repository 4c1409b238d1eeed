// The program with its window, loaded by the executable only when a window
// is wanted: the headless proxy then never maps the toolkit's libraries.
#include "app/Form.h"
#include "app/Switches.h"
#include "trayicon/qt/QtNotificationArea.h"
#include "ui/qt/QtFrontEnd.h"

extern "C" __attribute__((visibility("default"))) int VantreloRunWindow(int argc, char** argv) {
    ui::TApplication application;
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
    application.RunHandler([&] { form.FormCreate(); });
    return frontEnd.Exec();
}
