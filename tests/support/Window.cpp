/*
 * Runs the application's main form inside a test, presses its buttons through the app's handler
 * runner and sends real loopback connections through the server it starts. Create must come before
 * Start, while CreateListening does the work of both; either way port then holds the number that
 * OpenPair connects to. OpenPair returns the two outer ends of a relayed connection, which Pass,
 * ServerSide and RowOf take from there. The remaining helpers give a test a scratch directory,
 * whole-file reads and writes, and a check of time stamps.
 */
#include "support/Window.h"

#include "ui/DateTime.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace vtest {

Window::Window() {
    app.SetDialogs(&dialogs);
}

Window::~Window() {
    // The form goes first, so the dialogs stay attached for as long as it exists.
    Destroy();
    app.SetDialogs(nullptr);
}

void Window::Create(std::vector<std::string> params, trayicon::TNotificationArea* area) {
    app.SetParams(std::move(params));
    form = std::make_unique<app::TForm1>(app, area);
    app.SetMainForm(form.get());
    Run([&] { form->FormCreate(); });
}

uint16_t Window::Start() {
    Run([&] {
        form->LocalPort.SetText("0");
        form->StartButClick();
    });
    // An enabled stop button is the sign of a running server; without it the result and port are
    // both 0.
    if (!form->StopBut.Enabled()) return port = 0;
    port = static_cast<uint16_t>(std::stoi(form->BinaryServer1.Port()));
    return port;
}

uint16_t Window::CreateListening(const std::string& logFile) {
    Create({"-P0"});
    if (!logFile.empty()) {
        // Queued before the box is ticked, so the answer is already there when the change is
        // handled.
        dialogs.SaveAnswers.push_back(logFile);
        form->LogChk.SetChecked(true);
    }
    Run([this] { form->StartBut.Click(); });
    // atoi yields 0 for text that is not a number, so a failed start is reported by the checks
    // below and not by an exception.
    port = static_cast<uint16_t>(std::atoi(form->BinaryServer1.Port().c_str()));
    EXPECT_TRUE(form->StopBut.Enabled()) << "not listening";
    EXPECT_NE(port, 0);
    return port;
}

void Window::Stop() { Run([&] { form->StopButClick(); }); }

void Window::Destroy() {
    if (!form) return;
    form.reset();
    // Whatever the window left behind must not run into it.
    Settle();
}

void Window::Run(const std::function<void()>& handler) { app.RunHandler(handler); }

// On failure this records a test failure and returns a Pair with both ends null, so callers must
// check before using them.
Window::Pair Window::OpenPair(Listener& dst, PairOptions options) {
    Pair p;
    auto client = ConnectTo(port, options.from, options.clientRcvbuf);
    client->Send(Request(dst.Port(), "", 1, dst.Ip()));
    std::unique_ptr<Peer> dest;
    bool ok = RunUntil([&] {
        if (!dest) dest = dst.Accept();
        client->Pump();
        return dest && client->In.size() >= 8;
    }, options.timeout);
    if (!ok || client->In.substr(0, 8) != Granted()) {
        ADD_FAILURE() << "the pair did not come up";
        return p;
    }
    // Removes only the 8-byte reply; relayed bytes that came in with it stay in In.
    client->In.erase(0, 8);
    p.client = std::move(client);
    p.dest = std::move(dest);
    return p;
}

// Only what arrives after the call counts: with 5 bytes already in and 3 sent, it waits for 8 and
// compares from offset 5. Extra bytes make it false, and a closed end stops the wait early.
bool Window::Pass(Peer& from, Peer& to, const std::string& data) {
    size_t before = to.In.size();
    from.Send(data);
    return RunUntil([&] {
        to.Pump();
        return to.In.size() >= before + data.size() || to.Closed();
    }) && to.In.substr(before) == data;
}

app::MySBufferedSocket* Window::ServerSide(const Peer& client) const {
    uint16_t p = client.LocalPort();
    // The client's local port is the peer port of the server's socket, which is what links the
    // two. Entries without an open handle are passed over.
    for (int32_t i = 0; i < form->BinaryServer1.ClientCount(); ++i) {
        auto* s = dynamic_cast<app::MySBufferedSocket*>(form->BinaryServer1.Clients(i));
        if (s && s->Handle() >= 0 && s->PeerPort() == p) return s;
    }
    return nullptr;
}

int Window::RowOf(const Peer& client) const {
    app::MySBufferedSocket* s = ServerSide(client);
    return s && s->Partner() ? form->RowOf(s) : -1;
}

std::vector<std::vector<std::string>> Window::Grid() const {
    std::vector<std::vector<std::string>> g;
    for (int r = 0; r < form->Conns.RowCount(); ++r) {
        g.emplace_back();
        for (int c = 0; c < form->Conns.ColCount(); ++c) g.back().push_back(form->Conns.Cells(c, r));
    }
    return g;
}

// --------------------------------------------------------------- files

TempCwd::TempCwd() {
    char tmpl[] = "/tmp/vantrelo-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    // Saved before the change, because the working directory belongs to the whole process and the
    // destructor has to restore it.
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
}

TempCwd::~TempCwd() {
    std::error_code ec;
    // The error_code forms keep a failure from throwing out of the destructor.
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool IsStamp(const std::string& text, std::time_t from, std::time_t to) {
    // Tries every second from first to last, both included, since the clock may tick while the
    // stamp is made: 100 to 102 allows three texts.
    for (std::time_t t = from; t <= to; ++t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        if (text == ui::DateTimeToStr(tm)) return true;
    }
    return false;
}

}  // namespace vtest
