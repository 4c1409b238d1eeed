/*
 * Lets callers report state without first asking whether a service manager is there; the status
 * call goes through the general one and shares its test.
 */
#include "ui/headless/ServiceNotify.h"

#include <cstdlib>
#include <systemd/sd-daemon.h>

namespace ui {

bool ServiceNotify(const std::string& state) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return false;
    return ::sd_notify(0, state.c_str()) > 0;
}

bool ServiceStatus(const std::string& text) {
    return ServiceNotify("STATUS=" + text.substr(0, text.find('\n')));
}

}  // namespace ui
