/*
 * Runs one danted process for a test. Start makes a temporary directory and has
 * loopback::OnFreePort supply a port to StartOn, which writes the configuration, spawns the server
 * and waits for it to accept. Stop ends the process, and the destructor then removes the directory
 * holding its configuration and logs. An empty string means success throughout; a failure after
 * spawning carries the log's text.
 */
#include "support/Dante.h"

#include "loopback/Dante.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;

Dante::~Dante() {
    Stop();
    // Comes after Stop, so the server no longer runs in the directory; dir_ stays empty if Start
    // never made one.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string Dante::Start() {
    char tmpl[] = "/tmp/vantrelo-dante-XXXXXX";
    if (!::mkdtemp(tmpl)) return "cannot create a temporary directory";
    dir_ = tmpl;
    std::string why;
    loopback::OnFreePort([&](uint16_t port) {
        why = StartOn(port);
        return why.empty();
    });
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
    std::string conf = loopback::WriteDanteConf(dir_, port, "connect bind bindreply");
    std::vector<std::string> args = loopback::DanteArgs(dir_, conf, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // posix_spawn needs a null at the end; the pointers lead into args, which must stay unchanged
    // until the call.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string out = dir_ + "/danted.out";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in order, so descriptor 1 is already the file when 2 is made a copy of it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, kDanted, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid_ = -1;
        return "cannot start danted";
    }
    switch (loopback::WaitDanteUp(pid_, port)) {
    case loopback::DanteStart::Accepting:
        return {};
    case loopback::DanteStart::Exited:
        // Forgetting the id keeps Stop from signalling a process that is gone.
        pid_ = -1;
        return "danted exited at start: " + Log();
    case loopback::DanteStart::Late:
        break;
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
        // SIGTERM gets five seconds; after SIGKILL the wait blocks, so the child is reaped either
        // way.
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
