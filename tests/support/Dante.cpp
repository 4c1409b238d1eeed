#include "support/Dante.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;

namespace {

uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

bool Accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

Dante::~Dante() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string Dante::Start() {
    char tmpl[] = "/tmp/vantrelo-dante-XXXXXX";
    if (!::mkdtemp(tmpl)) return "cannot create a temporary directory";
    dir_ = tmpl;
    std::string why;
    // The free port may be taken before Dante binds it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        why = StartOn(FreePort());
        if (why.empty()) return why;
    }
    return why;
}

std::string Dante::Log() const {
    std::ifstream in(dir_ + "/danted.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Dante::StartOn(uint16_t port) {
    port_ = port;
    std::string conf = dir_ + "/danted.conf";
    {
        std::ofstream out(conf);
        out << "logoutput: " << dir_ << "/danted.log\n"
            << "internal: 127.0.0.1 port = " << port << "\n"
            << "external: 127.0.0.1\n"
            << "clientmethod: none\n"
            << "socksmethod: none\n";
        if (::geteuid() == 0) out << "user.privileged: root\nuser.unprivileged: nobody\n";
        out << "client pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n}\n"
            << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  protocol: tcp\n  command: connect bind bindreply\n"
            << "  proxyprotocol: socks_v4\n}\n";
    }
    std::string pidFile = dir_ + "/danted.pid";
    std::vector<std::string> args = {kDanted, "-f", conf, "-p", pidFile, "-N", "1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string out = dir_ + "/danted.out";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, kDanted, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid_ = -1;
        return "cannot start danted";
    }
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return "danted exited at start: " + Log();
        }
        if (Accepts(port)) return {};
        std::this_thread::sleep_for(20ms);
    }
    Stop();
    return "danted did not accept connections in time: " + Log();
}

// Only the process started here, by its id.
void Dante::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
}

}  // namespace testsupport
