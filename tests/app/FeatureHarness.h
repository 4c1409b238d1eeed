#pragma once
// The main window in-process on a fresh loop, with scripted dialogs, and
// the test's own loopback sockets: non-blocking, read between loop passes,
// so the thread that runs the proxy never blocks.

#include "app/Form.h"
#include "proxy/Limits.h"
#include "net/EventLoop.h"
#include "ui/Application.h"
#include "ui/ScriptedDialogs.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace feat {

using namespace std::chrono_literals;

// One end of a TCP connection that the test holds.
class Conn {
public:
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    int Fd() const { return fd_; }
    uint16_t LocalPort() const;
    // Small amounts only: all of it must fit the system's buffer now.
    void Send(const std::string& data);
    // What the system takes without blocking.
    size_t SendSome(const char* data, size_t n);
    // Moves what has arrived into In; notes an end of stream or a reset.
    void Pump();
    void Close();
    bool Closed() const { return Eof || Broken; }

    std::string In;
    bool Eof = false;
    bool Broken = false;

private:
    int fd_;
};

// A listening socket of the test.
class Listener {
public:
    explicit Listener(const char* ip = "127.0.0.1", int backlog = 16);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    uint16_t Port() const { return port_; }
    const char* Ip() const { return ip_.c_str(); }
    int Fd() const { return fd_; }
    std::unique_ptr<Conn> Accept();  // nullptr when none waits

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string ip_;
};

// A non-blocking connect to 127.0.0.1:port, from the given loopback source
// address when one is named.
std::unique_ptr<Conn> ConnectTo(uint16_t port, const char* from = nullptr);
// A SOCKS4 CONNECT for ip:port with an empty user id.
std::string Request(uint16_t port, const char* ip = "127.0.0.1");
std::string Granted();
// The system's count of unread bytes on a descriptor.
int Pending(int fd);
// A non-blocking connect has completed.
bool Established(int fd);

// A temporary directory, made the current one while the object lives.
class TempCwd {
public:
    TempCwd();
    ~TempCwd();
    std::string File(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& Path() const { return dir_; }

private:
    std::string dir_;
    std::string old_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// text is the local date and time as the window writes it for some second
// in [from, to].
bool IsStamp(const std::string& text, std::time_t from, std::time_t to);

// The window and what it runs on. Limits() is process-wide: reset here.
class Proxy {
public:
    Proxy();
    ~Proxy();

    // Creates the window with this command line, as the program does.
    void Create(std::vector<std::string> params = {});
    // Listens on a port of the system's choice; returns it (0 on failure).
    uint16_t Start();
    void Stop();
    // Destroys the window, as the end of the program does.
    void Destroy();
    // Runs a handler as the front end does: escaping errors become boxes.
    void Run(const std::function<void()>& handler);

    // Loop passes until pred holds or the time is up; pred reads the test's
    // own sockets, so the passes wait in short slices.
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s);
    // A few passes for whatever is due now.
    void Settle();

    struct Pair {
        std::unique_ptr<Conn> client, dest;
    };
    // A granted pair through the proxy to dst; the reply is taken out of the
    // client's input. Empty pointers when it did not come up.
    Pair OpenPair(Listener& dst, const char* from = nullptr, std::chrono::milliseconds timeout = 5s);
    // Sends from one end and waits until the other has it all.
    bool Pass(Conn& from, Conn& to, const std::string& data);

    // The accepted socket whose peer is conn, or nullptr.
    app::MySBufferedSocket* ServerSide(const Conn& conn) const;

    net::EventLoop loop;
    ui::TApplication app{loop};
    ui::TScriptedDialogs dialogs;
    std::unique_ptr<app::TForm1> form;
    uint16_t port = 0;
};

}  // namespace feat
