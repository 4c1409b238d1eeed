// Minimising into the notification area and coming back from it.
#include "app/Form.h"

#include "trayicon/TrayIcon.h"

namespace app {

void TForm1::ApplyToolTip() { TrayIcon1->SetToolTip(toolTip_); }

void TForm1::AppMinimize() {
    if (!MinSysTray.Checked()) return;
    // Without a notification area the window stays on the task bar, so it
    // can never be lost.
    if (!TrayAvailable) return;
    TrayIcon1->SetActive(true);
    Hide();
    Application().SetTaskbarVisible(false);
}

void TForm1::TrayIcon1DblClick() {
    Application().Restore();
    Application().SetTaskbarVisible(true);
    Show();
    BringToFront();
    SetWindowState(ui::TWindowState::wsNormal);
    TrayIcon1->SetActive(false);
}

// A panel that starts later takes the window at the next minimise; one
// that goes away while the window is hidden in it gives the window back.
void TForm1::TrayIcon1AvailableChange() {
    TrayAvailable = TrayIcon1->Available();
    if (!TrayAvailable && TrayIcon1->Active()) TrayIcon1DblClick();
}

}  // namespace app
