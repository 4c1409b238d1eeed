#pragma once
// A real upstream program as a test peer on loopback: started by the test
// on a free port with its configuration in a temporary directory of its
// own, and stopped by its process id.

#include "loopback/Dante.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sockstest {

class PeerProcess {
public:
    explicit PeerProcess(std::string program) : program_(std::move(program)) {}
    ~PeerProcess() {
        Stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool Installed() const { return ::access(program_.c_str(), X_OK) == 0; }
    // The temporary directory, writable by the unprivileged user a peer
    // started as root switches to.
    const std::string& Dir() {
        if (dir_.empty()) {
            char tmpl[] = "/tmp/vantrelo-peer-XXXXXX";
            if (::mkdtemp(tmpl)) {
                dir_ = tmpl;
                ::chmod(tmpl, 0777);
            }
        }
        return dir_;
    }
    // Starts the program with the arguments args gives for a port (writing
    // its configuration first, if it has one), on free ports until one
    // accepts. An empty text on success, otherwise what went wrong.
    std::string Start(const std::function<std::vector<std::string>(uint16_t port)>& args) {
        if (Dir().empty()) return "cannot create a temporary directory";
        std::string why;
        loopback::OnFreePort([&](uint16_t port) {
            why = StartOn(port, args(port));
            return why.empty();
        });
        return why;
    }
    uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    // The program's own output and any file name it was given in Dir.
    std::string Log(const std::string& name = "out.txt") const {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Only the process started here, by its id.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // bounded by the deadline
        }
        pid_ = -1;
    }

private:
    std::string StartOn(uint16_t port, std::vector<std::string> args) {
        port_ = port;
        args.insert(args.begin(), program_);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::string out = dir_ + "/out.txt";
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&pid_, program_.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            return "cannot start " + program_;
        }
        switch (loopback::WaitDanteUp(pid_, port)) {
        case loopback::DanteStart::Accepting:
            return {};
        case loopback::DanteStart::Exited:
            pid_ = -1;
            return program_ + " exited at start: " + Log();
        case loopback::DanteStart::Late:
            break;
        }
        Stop();
        return program_ + " did not accept connections in time: " + Log();
    }

    std::string program_;
    std::string dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// Writes text to Dir()/name and returns the path.
inline std::string WriteFile(const std::string& dir, const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

}  // namespace sockstest
