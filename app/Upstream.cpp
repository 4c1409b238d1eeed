// The upstream SOCKS server's settings and the permitted-host list.
#include "app/Form.h"

#include "app/HostsFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace app {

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

void TForm1::RestrictChkClick() {
    BinaryServer1.RestrictedHosts.clear();
    if (!RestrictChk.Checked()) {
        BinaryServer1.Restriction = net::hrDeny;
        return;
    }
    int fd = ::open("ok_hosts.txt", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Application().ShowMessage("Error opening OK_HOSTS.TXT.");
        RestrictChk.SetChecked(false);
        return;
    }
    std::string content;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error after opening is not reported
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    BinaryServer1.RestrictedHosts = ParseHostEntries(content);
    BinaryServer1.Restriction = net::hrAccept;
}

}  // namespace app
