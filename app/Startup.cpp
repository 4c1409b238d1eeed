// The window's creation handler and the command line.
#include "app/Form.h"

#include "proxy/report/Limits.h"
#include "app/Switches.h"
#include "app/Descriptors.h"
#include "net/AddressBlocks.h"
#include "net/Convert.h"

#include <chrono>
#include <cstdlib>
#include <exception>

namespace app {


void TForm1::FormCreate() {
    WriteHeader();
    StatusBar1.SetSimpleText("Stopped.");
    Application().SetTitle("Vantrelo");
    SetToolTip("Vantrelo");
    LogOpen = false;
    bool start = false;
    bool minimize = false;
    Limits.SndCount = 0;
    Limits.RcvCount = 0;
    Application().OnMinimize = [this](ui::TObject*) { AppMinimize(); };

    // A box ticked by a switch runs its handler here. Its failure is shown
    // as a click's would be, and the start-up goes on: the first show, the
    // minimise and -GO still come.
    auto tick = [this](ui::TCheckBox& box) {
        try {
            box.SetChecked(true);
        } catch (...) {
            Application().HandleException(std::current_exception());
        }
    };

    const std::vector<std::string> words = Application().Params();
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (HasSwitch(w, "-P") && !HasSwitch(w, "-PROXYPROTO")) {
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
                tick(SOCKSChk);
            }
        }
        if (HasSwitch(w, "-TRAY")) tick(MinSysTray);
        if (HasSwitch(w, "-MIN")) minimize = true;
        if (HasSwitch(w, "-RES")) tick(RestrictChk);
        if (HasSwitch(w, "-COPY")) Relay1.Settings.CopyOnly = true;
        if (HasSwitch(w, "-SOCKS4A")) Relay1.Settings.Socks4A = true;
        if (HasSwitch(w, "-UDP")) Relay1.Settings.Udp = true;
        if (HasSwitch(w, "-BIND")) Relay1.Settings.Bind = true;
        if (HasSwitch(w, "-HTTP")) Relay1.Settings.Http = true;
        // Our own switches for the program without a window.
        if (HasSwitch(w, "-LOG")) {
            PresetLogName = w.substr(4);
            tick(LogChk);
        }
        if (HasSwitch(w, "-LIMSEND")) {
            LSndEdt.SetText(w.substr(8));
            tick(LSndChk);
        }
        if (HasSwitch(w, "-SOCKS5")) Socks5 = true;
        if (HasSwitch(w, "-AUTH")) AuthFile = w.substr(5);
        if (HasSwitch(w, "-RULES")) RulesFile = w.substr(6);
        if (HasSwitch(w, "-ACCESSLOG")) AccessLogName = w.substr(10);
        if (HasSwitch(w, "-NOGUI")) PrintRules = true;
        // Checked before the start.
        if (HasSwitch(w, "-OUTADDR")) Relay1.Settings.OutAddress = w.substr(8);
        if (HasSwitch(w, "-ADDR")) ListenAddress = w.substr(5);
        if (HasSwitch(w, "-METRICS")) MetricsAddress = w.substr(8);
        if (HasSwitch(w, "-API")) ApiPath = w.substr(4);
        if (HasSwitch(w, "-REQTIMEOUT")) {
            // Checked before the start; 0 takes the time-out away.
            auto seconds = net::TextToInt(w.substr(11));
            if (seconds && *seconds >= 0) Relay1.Settings.RequestTimeOut = std::chrono::seconds(*seconds);
        }
        if (HasSwitch(w, "-WAITBIND")) {
            // Checked before the start.
            auto seconds = net::TextToInt(w.substr(9));
            if (seconds && *seconds >= 1) Relay1.Settings.BindTimeOut = std::chrono::seconds(*seconds);
        }
        if (HasSwitch(w, "-IDLETIMEOUT")) {
            // Checked before the start; 0 keeps idle pairs for ever.
            auto seconds = net::TextToInt(w.substr(12));
            if (seconds && *seconds >= 0) Relay1.Settings.IdleTimeOut = std::chrono::seconds(*seconds);
        }
        if (HasSwitch(w, "-DENY")) {
            // Checked before start-up: a list that does not parse never gets here.
            if (auto list = net::TAddressBlocks::Parse(w.substr(5)))
                Relay1.Settings.Deny = std::make_shared<const net::TAddressBlocks>(std::move(*list));
        }
        if (HasSwitch(w, "-THREADS")) {
            if (auto n = net::TextToInt(w.substr(8)); n && *n >= 0) Threads = *n;
        }
        if (HasSwitch(w, "-PROXYPROTO")) {
            auto nets = std::make_shared<proxy::TTrustedNets>();
            if (nets->Parse(w.substr(11))) ProxyFrom = std::move(nets);
        }
        if (HasSwitch(w, "-MAXCONN")) {
            if (auto n = net::TextToInt(w.substr(8)); n && *n > 0) BinaryServer1.MaxConnections = *n;
        }
        if (HasSwitch(w, "-LIMRECV")) {
            LRcvEdt.SetText(w.substr(8));
            tick(LRcvChk);
        }
    }

    // Once a second for the strip and the service status, not otherwise.
    RateTimer.SetEnabled(Graph1.Parent() != nullptr || OnThroughput != nullptr || Control);
    if (!MetricsAddress.empty()) {
        try {
            Service.StartMetrics(MetricsAddress);
        } catch (...) {
            // As a busy proxy port: no listening without what was asked.
            Application().HandleException(std::current_exception());
            start = false;
        }
    }
    if (!ApiPath.empty()) {
        try {
            TControlApi::TActions a;
            a.disconnect = [this](uint64_t id) { return Service.Disconnect(id); };
            a.reload = [this] { Reload(); };
            a.listening = [this] { return StopBut.Enabled(); };
            auto api = std::make_unique<TControlApi>(Application().Loop(), std::move(a));
            api->Listen(ApiPath);
            api_ = std::move(api);
        } catch (...) {
            // As a busy proxy port: no run without the control it was asked for.
            Application().HandleException(std::current_exception());
            start = false;
        }
    }
    if (!AccessLogName.empty()) {
        try {
            accessLog_.Open(AccessLogName);
            Relay1.Settings.AccessLog = true;
        } catch (...) {
            // As a busy proxy port: no run without the log it was asked to keep.
            Application().HandleException(std::current_exception());
            start = false;
        }
    }
    EnsureDescriptors(BinaryServer1.MaxConnections);

    // Hidden only where the tray can take it, or the window is lost.
    if (!(MinSysTray.Checked() && minimize && TrayAvailable)) Show();
    if (minimize) Application().Minimize();
    if (start && !LocalPort.Text().empty()) StartButClick();
}

}  // namespace app
