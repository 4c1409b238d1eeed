// The upstream SOCKS server's settings and the permitted-host list.
#include "app/Form.h"

#include "app/HostsFile.h"

#include "ui/InOutError.h"

#include <utility>

namespace app {

// With -RH, FormCreate fills in both fields before it ticks the box, so nothing is asked. If
// either is missing, both are asked for, and an empty answer unticks the box again.
void TForm1::SOCKSChkClick() {
    if (!SOCKSChk.Checked()) {
        UpstreamPort.clear();
        UpstreamHost.clear();
        return;
    }
    if (!UpstreamHost.empty() && !UpstreamPort.empty()) return;
    UpstreamHost = Application().InputBox("Pladix SOCKS Configuration", "Enter SOCKS host ip:", "").substr(0, 255);
    if (UpstreamHost.empty()) {
        SOCKSChk.SetChecked(false);
        return;
    }
    UpstreamPort = Application().InputBox("Pladix SOCKS Configuration", "Enter SOCKS host port:", "").substr(0, 255);
    if (UpstreamPort.empty()) SOCKSChk.SetChecked(false);
}

// The old entries go first, so neither unticking nor a failed read leaves them behind. The mode
// becomes hrAccept only once the new list is in place.
void TForm1::RestrictChkClick() {
    BinaryServer1.RestrictedHosts.clear();
    if (!RestrictChk.Checked()) {
        BinaryServer1.Restriction = net::hrDeny;
        return;
    }
    std::vector<std::string> entries;
    try {
        entries = ReadHostFile("ok_hosts.txt");
    } catch (const ui::EInOutError&) {
        Application().ShowMessage("Error opening OK_HOSTS.TXT.");
        RestrictChk.SetChecked(false);
        return;
    }
    BinaryServer1.RestrictedHosts = std::move(entries);
    BinaryServer1.Restriction = net::hrAccept;
}

}  // namespace app
