#pragma once
// The main window: its controls, the proxy's state and every handler. The
// handlers are split by concern over the files of this folder.

#include "app/RelaySockets.h"
#include "buffsock/BufferedComponents.h"
#include "socks/SocksClient.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/CheckBox.h"
#include "ui/Edit.h"
#include "ui/Form.h"
#include "ui/GroupBox.h"
#include "ui/Label.h"
#include "ui/SaveDialog.h"
#include "ui/StatusBar.h"
#include "ui/StringGrid.h"
#include "ui/TextFile.h"
#include "ui/Timer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trayicon {
class TTrayIcon;
class TNotificationArea;
}  // namespace trayicon

namespace app {

// The deferred free of an outbound client.
constexpr unsigned WM_FREECLIENT = 10237;
constexpr uintptr_t kFreeClientTag = 7212;
// The request-pending marker in a client socket's Tag.
constexpr int32_t kRequestPending = 2147483647;

class TForm1 : public ui::TForm, public net::MessageTarget {
public:
    // area: the desktop's notification area, or none.
    explicit TForm1(ui::TApplication& app, trayicon::TNotificationArea* area = nullptr);
    ~TForm1() override;

    // --- controls ---
    ui::TImage Image1;
    ui::TLabel Label1;
    ui::TLabel Label3;
    ui::TEdit LocalPort;
    ui::TButton ExitBut;
    ui::TButton StartBut;
    ui::TButton StopBut;
    ui::TGroupBox GroupBox1;
    ui::TCheckBox LSndChk;
    ui::TEdit LSndEdt;
    ui::TLabel Label2;  // "KPM" after the sending value
    ui::TCheckBox LRcvChk;
    ui::TEdit LRcvEdt;
    ui::TLabel Label4;  // "KPM" after the receiving value
    ui::TGroupBox GroupBox2;
    ui::TCheckBox RestrictChk;
    ui::TCheckBox MinSysTray;
    ui::TCheckBox LogChk;
    ui::TCheckBox SOCKSChk;
    ui::TStringGrid Conns;
    ui::TStatusBar StatusBar1;

    // --- non-visual components ---
    ui::TSaveDialog SaveDialog1;
    buffsock::TBinaryServer BinaryServer1;
    ui::TTimer Timer1;
    std::unique_ptr<trayicon::TTrayIcon> TrayIcon1;
    // Whether a notification area exists to hide into; follows the desktop.
    bool TrayAvailable = false;

    // --- fields ---
    std::string UpstreamPort;
    std::string UpstreamHost;
    ui::TTextFile LogFile;
    bool LogOpen = false;

    // --- start-up and lifecycle ---
    void FormCreate();
    void StartButClick();
    void StopButClick();
    void ExitButClick();
    void LocalPortChange();
    void BinaryServer1Info(net::TSockCtrl* Sender, int icode, net::TSocketBase* Socket);
    void StopServer();
    void ShowClientCount(int32_t n);
    // Clients still connected, other than `leaving`: sockets closed but not
    // yet taken out of the server's list, and survivors of a torn-down pair
    // that are only flushing, do not count.
    int32_t ClientsConnected(const net::TSocketBase* leaving) const;
    // The words of the command line that -LOG gave, for the save dialog.
    std::string PresetLogName;
    // -SOCKS4A: requests may carry a host name for the proxy to resolve.
    bool Socks4A = false;

    // --- intake and relay ---
    void BinaryServer1Accept(net::TSockCtrl* Sender, net::TSocketBase* Socket);
    void BinaryServer1Read(net::TSockCtrl* Sender, net::TSocketBase* Socket);
    void BinaryServer1ReadBufferFull(buffsock::TBufferedSocketBase* socket);
    void BinaryServer1Disconnect(net::TSockCtrl* Sender, net::TSocketBase* Socket);
    void BinaryServer1Write(net::TSockCtrl* Sender, net::TSocketBase* Socket);
    void BinaryClient1Connect(net::TSockCtrl* Sender, net::TSocketBase* Socket);
    void BinaryClient1Read(net::TSockCtrl* Sender, net::TSocketBase* Socket);
    void BinaryClient1ReadBufferFull(buffsock::TBufferedSocketBase* socket);
    void BinaryClient1Disconnect(net::TSockCtrl* Sender, net::TSocketBase* Socket);
    void BinaryClient1Write(net::TSockCtrl* Sender, net::TSocketBase* Socket);
    void BinaryClient1SocksFailed(net::TSockCtrl* Sender, net::TSocketBase* Socket);
    void WMFreeClient(uintptr_t wparam, intptr_t lparam);

    // --- connection table ---
    void WriteHeader();
    void TrimGrid();
    void ResetTable();

    // --- limiter ---
    void LSndEdtChange();
    void LRcvEdtChange();
    void LSndChkClick();
    void LRcvChkClick();
    void Timer1Timer();

    // --- log ---
    void LogChkClick();
    void OpenLog();
    void CloseLog();
    void LogLine(const std::string& text);

    // --- upstream server and host list ---
    void SOCKSChkClick();
    void RestrictChkClick();

    // --- tray ---
    void AppMinimize();
    void TrayIcon1DblClick();
    void TrayIcon1AvailableChange();
    void SetToolTip(const std::string& text);
    // The tooltip as last set, whether or not an icon is shown.
    const std::string& ToolTip() const { return toolTip_; }

    // The outbound clients the relay owns, by id; for tests and teardown.
    size_t OutboundCount() const { return outbound_.size(); }

    void HandleMessage(unsigned msg, uintptr_t wparam, intptr_t lparam) override;

    // How long a surviving socket may take to send what is queued for it.
    std::chrono::milliseconds FlushDeadline{10000};

protected:
    // The outbound client of a request; a test may put its own in place.
    virtual std::unique_ptr<socks::TBinarySocksClient> NewOutbound();

private:
    struct Outbound {
        std::unique_ptr<socks::TBinarySocksClient> client;
        bool freeRequested = false;
        uint8_t portAndAddr[6] = {};  // the request's, for a refusal's reply
    };

    void Intake(MySBufferedSocket* s);
    // A SOCKS4a request's user id and name, as far as they have come.
    void IntakeName(MySBufferedSocket* s);
    // Creates and opens the outbound client of a request; host is the name
    // a SOCKS4a request gave, or empty.
    void OpenOutbound(MySBufferedSocket* s, const uint8_t* req, const std::string& host);
    // Reply 91 with the request's port and address, and close: the request
    // could not even be tried.
    void RefuseRequest(MySBufferedSocket* s, const uint8_t* portAndAddr);
    void BinaryClient1OpenFailed(uint64_t id, net::TSocketBase* Socket);
    // One relay step from src to its partner; fromClient tells the direction.
    void Relay(MyBufferedSocket* src, bool fromClient);
    void ResumeFlow(MyBufferedSocket* s);
    void ClientErrorTeardown(MyBufferedSocket* client, MyBufferedSocket* out);
    void DestErrorTeardown(MyBufferedSocket* out, MyBufferedSocket* client);
    void ConnectFailed(socks::TBinarySocksClient* c, MyBufferedSocket* out);
    void PostFree(net::TSockCtrl* client);
    void CloseSurvivor(MyBufferedSocket* s);
    bool HalfClose(MyBufferedSocket* s, bool fromClient);
    void ShutdownWhenDrained(MyBufferedSocket* s);
    uint64_t ClientId(net::TSockCtrl* c) const;
    socks::TBinarySocksClient* ClientOf(net::TSocketBase* s) const;

    // Rows: the outbound socket that owns each row, so that only a pair's
    // own row is ever written.
    void AssignRow(MyBufferedSocket* client, MyBufferedSocket* out);
    void UpdateRow(MyBufferedSocket* client, MyBufferedSocket* out);
    void ClearRow(MyBufferedSocket* out);
    bool OwnsRow(MyBufferedSocket* out) const;

    static std::string Endpoint(net::TSocketBase* s);
    void LimitCheckChanged(ui::TCheckBox& chk, ui::TEdit& edt, uint8_t& limited);
    void LimitEditChanged(ui::TEdit& edt, ui::TCheckBox& chk, int64_t& budget);

    void ApplyToolTip();
    uint8_t* switchingOff_ = nullptr;  // the limit being switched off
    bool logFailed_ = false;           // its failure was shown for this opening
    net::TimerId logFlush_ = 0;
    void OpenByName(const std::string& name);
    void ScheduleLogFlush();
    std::string toolTip_;
    net::RegId target_;
    std::map<uint64_t, Outbound> outbound_;
    uint64_t nextClientId_ = 1;
    std::map<int, uint64_t> rowOwner_;  // row -> outbound socket serial
    bool freeing_ = false;
    bool stopping_ = false;  // Stop ends every pair at once
    std::vector<char> relayBuf_;
};

}  // namespace app
