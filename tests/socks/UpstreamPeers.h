#pragma once
// The real upstreams the tests go through, each configured for loopback
// only, with its files in the peer's own folder.

#include "loopback/Dante.h"
#include "PeerProcess.h"

#include <string>
#include <unistd.h>
#include <vector>

namespace sockstest {

// SOCKS5 with the login alice / secret.
inline std::string StartMicrosocks(PeerProcess& p) {
    return p.Start([](uint16_t port) {
        return std::vector<std::string>{"-u", "alice", "-P", "secret", "-i", "127.0.0.1", "-p", std::to_string(port)};
    });
}

// HTTP CONNECT; with a user, Basic with that user and password.
inline std::string StartTinyproxy(PeerProcess& p, const std::string& user = "", const std::string& password = "") {
    std::string dir = p.Dir();
    return p.Start([dir, user, password](uint16_t port) {
        std::string conf = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\n" +
                           "LogFile \"" + dir + "/tinyproxy.log\"\nPidFile \"" + dir + "/tinyproxy.pid\"\n" +
                           "LogLevel Info\nAllow 127.0.0.1\n";
        if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
        if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
        return std::vector<std::string>{"-d", "-c", WriteFile(dir, "tinyproxy.conf", conf)};
    });
}

// HTTP CONNECT without a login.
inline std::string StartSquid(PeerProcess& p) {
    std::string dir = p.Dir();
    return p.Start([dir](uint16_t port) {
        // No cache, no helpers that reach out (pinger), nothing outside dir.
        std::string conf = "http_port 127.0.0.1:" + std::to_string(port) +
                           "\nacl loopback src 127.0.0.0/8\nacl loopback_dst dst 127.0.0.0/8\n"
                           "acl CONNECT method CONNECT\n"
                           "http_access allow CONNECT loopback loopback_dst\nhttp_access deny all\n"
                           "cache deny all\ncache_mem 0 MB\n"
                           "pid_filename " + dir + "/squid.pid\ncache_log " + dir + "/cache.log\naccess_log " + dir +
                           "/access.log\ncoredump_dir " + dir +
                           "\nnetdb_filename none\npinger_enable off\nicp_port 0\nhtcp_port 0\n"
                           "dns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n";
        return std::vector<std::string>{"-N", "-f", WriteFile(dir, "squid.conf", conf)};
    });
}

// Dante as a SOCKS5 server without a login.
inline std::string StartDante5(PeerProcess& p) {
    std::string dir = p.Dir();
    return p.Start([dir](uint16_t port) {
        std::string conf = "logoutput: " + dir + "/danted.log\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                           "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
        if (::geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
        conf += "client pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n}\n"
                "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  protocol: tcp\n  command: connect\n"
                "  proxyprotocol: socks_v5\n}\n";
        std::vector<std::string> args = loopback::DanteArgs(dir, WriteFile(dir, "danted.conf", conf), 1);
        args.erase(args.begin());  // the program itself
        return args;
    });
}

}  // namespace sockstest
