#pragma once
// Messages to the service manager (systemd's Type=notify): readiness, the
// status line, stopping. Sent only when NOTIFY_SOCKET is set, so outside a
// service nothing happens.

#include <string>

namespace ui {

// Sends one or more "NAME=value" lines; false when not under a service
// manager or when the message could not be sent.
bool ServiceNotify(const std::string& state);

// The status line as the unit's status; a line feed would start a new
// assignment, so the text is kept to its first line.
bool ServiceStatus(const std::string& text);

}  // namespace ui
