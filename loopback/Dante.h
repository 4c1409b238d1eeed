#pragma once
// Debian's danted as a SOCKS v4 peer on loopback: its configuration, its
// arguments, and the wait for it to accept. Who starts the process (and
// how: pinned or not) and who stops it by its id stays with the caller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace loopback {

constexpr const char* kDanted = "/usr/sbin/danted";

// dir/danted.conf: from and to 127.0.0.0/8 only, no authentication, SOCKS
// v4 only, the given commands ("connect", "connect bind bindreply"); the
// log in dir/danted.log. Returns the file's path.
std::string WriteDanteConf(const std::string& dir, uint16_t port, const std::string& commands);
// danted in the foreground with `mothers` mother processes; its pid file
// in dir.
std::vector<std::string> DanteArgs(const std::string& dir, const std::string& conf, int mothers);

enum class DanteStart { Accepting, Exited, Late };
// Waits up to 10 s for the danted started as pid to accept on
// 127.0.0.1:port; one that exited meanwhile is reaped.
DanteStart WaitDanteUp(pid_t pid, uint16_t port);

// Runs startOn with a free port until it returns true, a few times: the
// port may be taken before Dante binds it.
bool OnFreePort(const std::function<bool(uint16_t)>& startOn);

}  // namespace loopback
