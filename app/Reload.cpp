// Reading the settings' files again and reopening the log, for an
// administrator's SIGHUP. One entry point, so that whatever else holds a
// copy of these settings can be reached from here too.
#include "app/Form.h"

#include "app/HostsFile.h"

#include "ui/InOutError.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

namespace app {

void TForm1::Reload() {
    // Each part on its own: one failing file does not keep back the others.
    for (void (TForm1::*part)() :
         {&TForm1::ReloadHosts, &TForm1::ReloadLogins, &TForm1::ReloadRules, &TForm1::ReopenLog,
          &TForm1::ReopenAccessLog}) {
        try {
            (this->*part)();
        } catch (...) {
            Application().HandleException(std::current_exception());
        }
    }
    // Worker loops hold copies of the list and the logins.
    Service.Reload(BinaryServer1.RestrictedHosts, Relay1.Settings.Logins, Relay1.Settings.Rules);
}

void TForm1::ReloadHosts() {
    if (!RestrictChk.Checked()) return;
    std::vector<std::string> entries;
    try {
        entries = ReadHostFile("ok_hosts.txt");
    } catch (const ui::EInOutError&) {
        // Unlike the tick, the box stays ticked: the list in force stays.
        Application().ShowMessage("Error opening OK_HOSTS.TXT. The list read before stays in force.");
        return;
    }
    BinaryServer1.RestrictedHosts = std::move(entries);
}

void TForm1::ReloadLogins() {
    // While stopped, the next Start reads the file anyway.
    if (AuthFile.empty() || !Relay1.Settings.Logins) return;
    try {
        Relay1.Settings.Logins = std::make_shared<const proxy::TLogins>(proxy::TLogins::Load(AuthFile));
    } catch (const std::exception& e) {
        Application().ShowMessage(std::string(e.what()) + ". The logins read before stay in force.");
    }
}

void TForm1::ReloadRules() {
    if (RulesFile.empty() || !Relay1.Settings.Rules) return;
    try {
        Relay1.Settings.Rules = std::make_shared<const route::TRules>(route::TRules::Load(RulesFile));
    } catch (const route::ERules& e) {
        Application().ShowMessage(std::string(e.what()) + ". The rules read before stay in force.");
        return;
    }
    ShowRules();
}

void TForm1::ShowRules() const {
    if (!PrintRules || !Relay1.Settings.Rules) return;
    const std::string text = Relay1.Settings.Rules->Describe();
    std::fprintf(stdout, "Rules from %s:\n%s", RulesFile.c_str(), text.c_str());
    std::fflush(stdout);
}

void TForm1::ReopenAccessLog() {
    if (!accessLog_.IsOpen()) return;
    try {
        accessLog_.Reopen();
        accessFailed_ = false;
    } catch (const std::exception& e) {
        Application().ShowMessage(std::string(e.what()) + ". The access log goes on in the file open before.");
    }
}

void TForm1::ReopenLog() {
    if (!LogOpen) return;
    // The name is tried first, so that a failure leaves the log where it
    // was: a log renamed away by its rotation goes on there, and says so.
    const std::string name = LogFile.Name();
    try {
        ui::TTextFile probe;
        probe.Assign(name);
        probe.SetCreateMode(0600);
        probe.Append();
        probe.Close();
    } catch (const ui::EInOutError& e) {
        Application().ShowMessage(std::string(e.what()) + ". The log goes on in the file open before.");
        return;
    }
    CloseLog();
    OpenByName(name);
}

}  // namespace app
