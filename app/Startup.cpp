// The window's creation handler and the command line.
#include "app/Form.h"

#include "proxy/Limits.h"
#include "app/Switches.h"

namespace app {


void TForm1::FormCreate() {
    WriteHeader();
    StatusBar1.SetSimpleText("Stopped.");
    Application().SetTitle("Vantrelo");
    SetToolTip("Vantrelo");
    LogOpen = false;
    bool start = false;
    bool minimize = false;
    proxy::Limits().SndCount = 0;
    proxy::Limits().RcvCount = 0;
    Application().OnMinimize = [this](ui::TObject*) { AppMinimize(); };

    const std::vector<std::string> words = Application().Params();
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (HasSwitch(w, "-P")) {
            LocalPort.SetText(w.substr(2));
        } else if (HasSwitch(w, "-GO")) {
            start = true;
        } else if (HasSwitch(w, "-RH")) {
            if (i + 1 >= words.size()) {
                Application().ShowMessage("Error: If -rh is specified use -rh\\{remote host\\} \\{remote port\\}");
            } else {
                UpstreamHost = w.substr(3).substr(0, 255);
                UpstreamPort = words[i + 1].substr(0, 255);
                // The next word is not skipped: it is read as a switch too.
                SOCKSChk.SetChecked(true);
            }
        }
        if (HasSwitch(w, "-TRAY")) MinSysTray.SetChecked(true);
        if (HasSwitch(w, "-MIN")) minimize = true;
        if (HasSwitch(w, "-RES")) RestrictChk.SetChecked(true);
        // Our own switches for the program without a window.
        if (HasSwitch(w, "-LOG")) {
            PresetLogName = w.substr(4);
            LogChk.SetChecked(true);
        }
        if (HasSwitch(w, "-LIMSEND")) {
            LSndEdt.SetText(w.substr(8));
            LSndChk.SetChecked(true);
        }
        if (HasSwitch(w, "-LIMRECV")) {
            LRcvEdt.SetText(w.substr(8));
            LRcvChk.SetChecked(true);
        }
    }

    // Hidden only where the tray can take it, or the window is lost.
    if (!(MinSysTray.Checked() && minimize && TrayAvailable)) Show();
    if (minimize) Application().Minimize();
    if (start && !LocalPort.Text().empty()) StartButClick();
}

}  // namespace app
