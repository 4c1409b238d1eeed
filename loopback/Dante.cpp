/*
 * Prepares danted for a loopback run: writes its configuration, builds its argument list, and
 * polls until its port accepts or the process ends. The port OnFreePort hands out has to reach
 * both the configuration and the wait.
 */
#include "loopback/Dante.h"

#include "loopback/Addr.h"

#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace loopback {

using namespace std::chrono_literals;

std::string WriteDanteConf(const std::string& dir, uint16_t port, const std::string& commands) {
    std::string conf = dir + "/danted.conf";
    std::ofstream out(conf);
    out << "logoutput: " << dir << "/danted.log\n"
        << "internal: 127.0.0.1 port = " << port << "\n"
        << "external: 127.0.0.1\n"
        << "clientmethod: none\n"
        << "socksmethod: none\n";
    // Switching between users takes root, so the two accounts are named only then.
    if (::geteuid() == 0) out << "user.privileged: root\nuser.unprivileged: nobody\n";
    out << "client pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n}\n"
        << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  protocol: tcp\n  command: " << commands << "\n"
        << "  proxyprotocol: socks_v4\n}\n";
    return conf;
}

std::vector<std::string> DanteArgs(const std::string& dir, const std::string& conf, int mothers) {
    return {kDanted, "-f", conf, "-p", dir + "/danted.pid", "-N", std::to_string(mothers)};
}

DanteStart WaitDanteUp(pid_t pid, uint16_t port) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // Looked at before the port, so another process listening there is not taken for a danted
        // that has already exited. The pid must be a child of the caller, who must not wait for it
        // again after Exited.
        if (::waitpid(pid, &status, WNOHANG) == pid) return DanteStart::Exited;
        if (Accepts(port)) return DanteStart::Accepting;
        std::this_thread::sleep_for(20ms);  // bounded by the deadline
    }
    return DanteStart::Late;
}

bool OnFreePort(const std::function<bool(uint16_t)>& startOn) {
    // Each attempt asks for a new port, so one lost to another process is not simply retried.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (startOn(FreePort())) return true;
    return false;
}

}  // namespace loopback
