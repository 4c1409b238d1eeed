#pragma once
// The main window in-process on a fresh loop, with scripted dialogs, as the
// program makes it; and files for the tests that need them. Used through
// the object (Window) or as a fixture (AppTest).

#include "app/Form.h"
#include "net/EventLoop.h"
#include "proxy/report/Limits.h"
#include "support/Loop.h"
#include "support/Peer.h"
#include "support/Socks4.h"
#include "ui/Application.h"
#include "ui/ScriptedDialogs.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace trayicon {
class TNotificationArea;
}

namespace vtest {

// The window and what it runs on. The limits are process-wide: reset on
// creation and at the end.
class Window {
public:
    Window();
    ~Window();

    // Creates the window with this command line, as the program does.
    void Create(std::vector<std::string> params = {}, trayicon::TNotificationArea* area = nullptr);
    // Listens on a port of the system's choice; returns it (0 on failure).
    uint16_t Start();
    // The window with -P0, the log ticked with that file when one is named,
    // started with the button; the port is checked and returned.
    uint16_t CreateListening(const std::string& logFile = "");
    void Stop();
    // Destroys the window, as the end of the program does.
    void Destroy();
    // Runs a handler as the front end does: escaping errors become boxes.
    void Run(const std::function<void()>& handler);

    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
        return vtest::RunUntil(loop, pred, timeout);
    }
    void Settle() { vtest::Settle(loop); }

    struct Pair {
        std::unique_ptr<Peer> client, dest;
    };
    struct PairOptions {
        const char* from = nullptr;  // the client's loopback address
        int clientRcvbuf = 0;        // > 0: the client's receive buffer
        std::chrono::milliseconds timeout = 5s;
    };
    // A granted pair through the proxy to dst; the reply is taken out of the
    // client's input. A pair that does not come up is a failure of the test
    // and gives empty pointers.
    Pair OpenPair(Listener& dst, PairOptions options);
    Pair OpenPair(Listener& dst) { return OpenPair(dst, PairOptions{}); }
    // Sends from one end and waits until the other has it all.
    bool Pass(Peer& from, Peer& to, const std::string& data);

    // The accepted socket whose peer is that connection, or nullptr.
    app::MySBufferedSocket* ServerSide(const Peer& client) const;
    // The table row of the pair whose client that is; -1 without a pair.
    int RowOf(const Peer& client) const;
    std::vector<std::vector<std::string>> Grid() const;

    net::EventLoop loop;
    ui::TApplication app{loop};
    ui::TScriptedDialogs dialogs;
    std::unique_ptr<app::TForm1> form;
    uint16_t port = 0;
};

// The window as a fixture.
class AppTest : public ::testing::Test, public Window {};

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

}  // namespace vtest
