#pragma once
// The main window: its controls and every handler. The proxy itself lives
// in the proxy layer; the window passes the components' events on to it and
// shows what it reports. The handlers are split by concern over the files
// of this folder.

#include "app/AccessLogFile.h"
#include "app/RateSampler.h"
#include "buffsock/BufferedComponents.h"
#include "proxy/report/Observer.h"
#include "proxy/intake/ProxyHeader.h"
#include "proxy/relay/Relay.h"
#include "proxy/service/ProxyService.h"
#include "app/ControlApi.h"
#include "socks/SocksClient.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/CheckBox.h"
#include "ui/Edit.h"
#include "ui/Form.h"
#include "ui/Graph.h"
#include "ui/GroupBox.h"
#include "ui/Label.h"
#include "ui/PopupMenu.h"
#include "ui/SaveDialog.h"
#include "ui/StatusBar.h"
#include "ui/StringGrid.h"
#include "ui/TextFile.h"
#include "ui/Timer.h"

#include <chrono>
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

using proxy::MyBufferedSocket;
using proxy::MyRBufferedSocket;
using proxy::MySBufferedSocket;

// The window: it shows what the proxy layer reports, and its handlers pass
// the components' events on to it.
class TForm1 : public ui::TForm, public net::MessageTarget, private proxy::TServiceObserver {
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

private:
    net::RegId target_;  // registered first: the relay posts its frees to it

public:
    // The proxy itself; the window only shows what it reports.
    proxy::TRelay Relay1;
    // What runs it: on this loop through BinaryServer1 and Relay1, or on
    // the workers of -THREADS.
    proxy::TProxyService Service;
    // The bandwidth limits, the service's, handed to every relay it runs.
    proxy::TLimits& Limits = Service.Limits();

    // --- start-up and lifecycle ---
    void FormCreate();
    void StartButClick();
    void StopButClick();
    void ExitButClick();
    void LocalPortChange();
    void BinaryServer1Info(net::TSockCtrl* Sender, int icode, net::TSocketBase* Socket);
    void StopServer();
    void ShowClientCount(int32_t n);
    // The words of the command line that -LOG gave, for the save dialog.
    std::string PresetLogName;
    // -ACCESSLOG: its file, or "-" for standard error.
    std::string AccessLogName;
    // -SOCKS5, the login file of -AUTH (read at every Start) and the
    // listening address of -ADDR (empty: every IPv4 address).
    bool Socks5 = false;
    std::string AuthFile;
    std::string ListenAddress;
    // -RULES: the file of upstreams and routes (read at every Start and on
    // SIGHUP); with -NOGUI the rules taken are printed.
    std::string RulesFile;
    bool PrintRules = false;
    // -THREADS<n>: the relay runs on n worker loops (0: one per processor);
    // -1 without the switch: everything on this thread.
    int Threads = -1;
    // -PROXYPROTO<addresses>: the load balancers trusted to name clients.
    std::shared_ptr<const proxy::TTrustedNets> ProxyFrom;
    bool WorkersRunning() const { return Service.WorkersRunning(); }
    // The settings of a run, as the switches and the controls give them now.
    proxy::TProxySettings ProxySettings() const;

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
    // Whether anything shows the table: without a window (-NOGUI) nobody
    // does, and no pair's report touches it.
    bool TableShown = true;
    void WriteHeader();
    void TrimGrid();
    void ResetTable();
    // -CONTROL: the table's right-click menu acts on the pair of its row,
    // and two more columns show each pair's rate down and up.
    bool Control = false;
    ui::TPopupMenu ConnMenu;
    void ShowControl();
    bool ConnMenuPopup(ui::TPopupMenu& menu);
    void DisconnectClick();
    void LimitClientClick();
    void BlockDestinationClick();
    // The rates' columns brought up to date, from the counts since the last time.
    void ShowPairRates();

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
    void LogLine(const std::string& text) override;

    // --- upstream server and host list ---
    void SOCKSChkClick();
    void RestrictChkClick();

    // --- reload (SIGHUP) ---
    // Reads the host list again (while "Restrict by IP?" is ticked) and the
    // login file (while listening), and reopens the log under its name.
    // Pairs that run go on. A file that fails keeps what was read before,
    // and the box says so.
    void Reload();
    void ReloadHosts();
    void ReloadLogins();
    void ReloadRules();
    void ShowRules() const;
    void ReopenLog();
    void ReopenAccessLog();

    // --- tray ---
    void AppMinimize();
    void TrayIcon1DblClick();
    void TrayIcon1AvailableChange();
    void SetToolTip(const std::string& text);
    // The tooltip as last set, whether or not an icon is shown.
    const std::string& ToolTip() const { return toolTip_; }

    // --- traffic picture, service status and metrics ---
    // -GRAPH: the strip beneath the table, fed once a second.
    ui::TGraph Graph1;
    ui::TTimer RateTimer;
    TRateSampler Rates;
    // The throughput each way as the service status adds it, once a second.
    std::function<void(const std::string&)> OnThroughput;
    // -METRICS: where the service's metrics listen ("address:port").
    std::string MetricsAddress;
    // -API: the control socket, on the main loop; none without the switch.
    std::string ApiPath;
    std::unique_ptr<TControlApi> api_;
    void ShowGraph();
    void RateTimerTimer();
    // The monitoring counters of every relay, summed.
    proxy::TRelayCounters Counters() const;

    // The outbound clients the relay owns; for tests.
    size_t OutboundCount() const { return Relay1.OutboundCount(); }
    // The table row that shows the pair of this client socket, or 0.
    int RowOf(const MyBufferedSocket* client) const;

    void HandleMessage(unsigned msg, uintptr_t wparam, intptr_t lparam) override;

protected:
    // The outbound client of a request; a test may put its own in place.
    virtual std::unique_ptr<socks::TBinarySocksClient> NewOutbound();

private:
    // --- what the proxy reports ---
    void PairOpened(const proxy::TPairInfo& pair) override;
    void BytesMoved(const proxy::TPairInfo& pair) override;
    void PairHalfClosed(const proxy::TPairInfo& pair, proxy::TDirection ended) override;
    void PairClosed(const proxy::TPairInfo& pair, proxy::TCloseReason how) override;
    bool Logging() const override { return LogOpen; }
    void AccessLogged(const std::string& lines) override;
    void ClientCount(int32_t n) override { ShowClientCount(n); }
    void WorkerFailed(std::exception_ptr e) override { Application().HandleException(e); }

    // The listener is up: the controls and the status say so.
    void ShowListening();
    // Once a run: a listener beyond this machine that nobody guards.
    void WarnIfOpen();
    bool openWarned_ = false;

    void LimitCheckChanged(ui::TCheckBox& chk, ui::TEdit& edt, proxy::TLimitFlag& limited);
    void LimitEditChanged(ui::TEdit& edt, ui::TCheckBox& chk, proxy::TRelaxed<int64_t>& budget);

    void ApplyToolTip();
    proxy::TLimitFlag* switchingOff_ = nullptr;  // the limit being switched off
    bool logFailed_ = false;           // its failure was shown for this opening
    net::TimerId logFlush_ = 0;
    void OpenByName(const std::string& name);
    void ScheduleLogFlush();
    // -ACCESSLOG: its file, written once per pass of the main loop.
    TAccessLogFile accessLog_;
    net::TimerId accessFlush_ = 0;
    bool accessFailed_ = false;  // its failure was shown since the last opening
    std::string toolTip_;
    std::map<int, uint64_t> rowOwner_;  // row -> the pair it shows
    std::map<uint64_t, int> pairRow_;   // pair -> the row it was given
    // -CONTROL: each shown pair's counts, now and at the last rates shown.
    struct TPairCounts {
        int64_t sent = 0, received = 0, sentBefore = 0, receivedBefore = 0;
    };
    std::map<uint64_t, TPairCounts> pairCounts_;
    std::chrono::steady_clock::time_point ratesAt_{};
    // The pair of the menu's row, or 0.
    uint64_t PopupPair() const;
};

}  // namespace app
