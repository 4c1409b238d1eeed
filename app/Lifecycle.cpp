// The window's creation, starting and stopping the server, and the texts
// that show the state.
#include "app/Form.h"

#include "app/Switches.h"
#include "trayicon/TrayIcon.h"

#include <exception>
#include <sys/socket.h>

namespace app {

namespace {

// The last two numbers are a size, not a right and bottom edge.
void Place(ui::TControl& c, int left, int top, int width, int height) { c.SetBounds(left, top, width, height); }

}  // namespace

TForm1::TForm1(ui::TApplication& app, trayicon::TNotificationArea* area)
    : ui::TForm(app),
      SaveDialog1(app),
      BinaryServer1(app.Loop()),
      Timer1(app.Loop()),
      TrayIcon1(std::make_unique<trayicon::TTrayIcon>(area, app.Loop())),
      TrayAvailable(TrayIcon1->Available()),
      target_(app.Loop().RegisterTarget(this)),
      Relay1(BinaryServer1, app.Loop(), *this, target_),
      Service(app.Loop(), BinaryServer1, Relay1, *this),
      RateTimer(app.Loop()) {
    Name = "Form1";
    SetCaption("Vantrelo");
    SetClientSize(301, 387);
    SetBorderStyle(ui::TFormBorderStyle::bsSingle);
    SetBorderIcons(ui::biSystemMenu | ui::biMinimize);
    SetFont("MS Sans Serif", 11);

    Image1.SetPicture("vantrelo");
    Place(Image1, 8, 8, 33, 33);
    Label1.SetCaption("Vantrelo V " VANTRELO_VERSION " BETA");
    Place(Label1, 56, 8, 110, 13);
    Label3.SetCaption("Port:");
    Place(Label3, 8, 64, 22, 13);
    Place(LocalPort, 32, 56, 57, 21);
    ExitBut.SetCaption("Exit");
    Place(ExitBut, 104, 56, 73, 25);
    StartBut.SetCaption("Start");
    Place(StartBut, 8, 104, 81, 25);
    StartBut.SetEnabled(false);
    StopBut.SetCaption("Stop");
    Place(StopBut, 104, 104, 73, 25);
    StopBut.SetEnabled(false);

    GroupBox1.SetCaption("Limit Bandwidth:");
    Place(GroupBox1, 192, 8, 97, 129);
    LSndChk.SetCaption("Sending:");
    Place(LSndChk, 8, 16, 81, 17);
    LSndChk.SetEnabled(false);
    Place(LSndEdt, 8, 36, 49, 21);
    Label2.SetCaption("KPM");
    Place(Label2, 62, 40, 22, 13);
    LRcvChk.SetCaption("Recving:");
    Place(LRcvChk, 8, 68, 81, 17);
    LRcvChk.SetEnabled(false);
    Place(LRcvEdt, 8, 88, 49, 21);
    Label4.SetCaption("KPM");
    Place(Label4, 62, 92, 22, 13);
    for (ui::TControl* c : {static_cast<ui::TControl*>(&LSndChk), static_cast<ui::TControl*>(&LSndEdt),
                            static_cast<ui::TControl*>(&Label2), static_cast<ui::TControl*>(&LRcvChk),
                            static_cast<ui::TControl*>(&LRcvEdt), static_cast<ui::TControl*>(&Label4)})
        c->SetParent(&GroupBox1);

    GroupBox2.SetCaption("Options");
    Place(GroupBox2, 8, 136, 289, 65);
    RestrictChk.SetCaption("Restrict by IP?");
    Place(RestrictChk, 8, 40, 105, 17);
    RestrictChk.SetParent(&GroupBox2);
    MinSysTray.SetCaption("Minimize to System Tray?");
    Place(MinSysTray, 128, 40, 153, 17);
    MinSysTray.SetParent(&GroupBox2);
    LogChk.SetCaption("Log?");
    Place(LogChk, 16, 152, 65, 17);
    SOCKSChk.SetCaption("Chain to other SOCKS?");
    Place(SOCKSChk, 136, 152, 153, 17);

    Conns.SetColCount(4);
    Conns.SetRowCount(2);
    Conns.SetFixedCols(0);
    Conns.SetFixedRows(1);
    Conns.SetDefaultColWidth(70);
    Conns.SetDefaultRowHeight(16);
    Conns.SetColWidths(0, 84);
    Conns.SetColWidths(1, 88);
    Conns.SetColWidths(2, 60);
    Conns.SetColWidths(3, 59);
    Conns.SetOptions(ui::goFixedVertLine | ui::goFixedHorzLine | ui::goVertLine | ui::goHorzLine | ui::goColSizing |
                     ui::goThumbTracking);
    Place(Conns, 0, 208, 299, 150);
    Place(StatusBar1, 0, 360, 299, 26);
    StatusBar1.SetSizeGrip(false);
    // Before the front end builds the window: the strip is part of it.
    if (AnySwitch(app.Params(), "-CONTROL")) ShowControl();
    if (AnySwitch(app.Params(), "-GRAPH")) ShowGraph();

    // Every control has a parent, as on the form, so a front end can find them.
    for (ui::TControl* c : {static_cast<ui::TControl*>(&Image1), static_cast<ui::TControl*>(&Label1),
                            static_cast<ui::TControl*>(&Label3), static_cast<ui::TControl*>(&LocalPort),
                            static_cast<ui::TControl*>(&ExitBut), static_cast<ui::TControl*>(&StartBut),
                            static_cast<ui::TControl*>(&StopBut), static_cast<ui::TControl*>(&GroupBox1),
                            static_cast<ui::TControl*>(&GroupBox2), static_cast<ui::TControl*>(&LogChk),
                            static_cast<ui::TControl*>(&SOCKSChk), static_cast<ui::TControl*>(&Conns),
                            static_cast<ui::TControl*>(&StatusBar1)})
        c->SetParent(this);

    int tab = 0;
    for (ui::TControl* c : {static_cast<ui::TControl*>(&ExitBut), static_cast<ui::TControl*>(&LocalPort),
                            static_cast<ui::TControl*>(&StartBut), static_cast<ui::TControl*>(&StopBut),
                            static_cast<ui::TControl*>(&LogChk), static_cast<ui::TControl*>(&SOCKSChk),
                            static_cast<ui::TControl*>(&Conns), static_cast<ui::TControl*>(&GroupBox1),
                            static_cast<ui::TControl*>(&GroupBox2)})
        c->SetTabOrder(tab++);

    SaveDialog1.Title = "Pladix Log file";
    SaveDialog1.Filter = "Log Files (*.log)|*.log|All Files (*.*)|*.*";
    SaveDialog1.DefaultExt = "log";
    SaveDialog1.Options = ui::ofHideReadOnly;

    // The service wired the relay and its outbound clients, as on every
    // worker; the window hears of the listener itself.
    BinaryServer1.OnInfo = [this](net::TSockCtrl* s, int code, net::TSocketBase* sock) { BinaryServer1Info(s, code, sock); };

    Timer1.SetEnabled(false);
    Timer1.SetInterval(30000);
    Timer1.OnTimer = [this](ui::TObject*) { Timer1Timer(); };
    RateTimer.SetEnabled(false);
    RateTimer.SetInterval(1000);
    RateTimer.OnTimer = [this](ui::TObject*) { RateTimerTimer(); };

    LocalPort.OnChange = [this](ui::TObject*) { LocalPortChange(); };
    ExitBut.OnClick = [this](ui::TObject*) { ExitButClick(); };
    StartBut.OnClick = [this](ui::TObject*) { StartButClick(); };
    StopBut.OnClick = [this](ui::TObject*) { StopButClick(); };
    LSndEdt.OnChange = [this](ui::TObject*) { LSndEdtChange(); };
    LRcvEdt.OnChange = [this](ui::TObject*) { LRcvEdtChange(); };
    LSndChk.OnClick = [this](ui::TObject*) { LSndChkClick(); };
    LRcvChk.OnClick = [this](ui::TObject*) { LRcvChkClick(); };
    LogChk.OnClick = [this](ui::TObject*) { LogChkClick(); };
    SOCKSChk.OnClick = [this](ui::TObject*) { SOCKSChkClick(); };
    RestrictChk.OnClick = [this](ui::TObject*) { RestrictChkClick(); };
    TrayIcon1->SetIcon(trayicon::TIcon("vantrelo"));
    TrayIcon1->OnDblClick = [this](trayicon::TTrayIcon*) { TrayIcon1DblClick(); };
    TrayIcon1->OnAvailableChange = [this](trayicon::TTrayIcon*) { TrayIcon1AvailableChange(); };

    Relay1.NewOutbound = [this] { return NewOutbound(); };
    Relay1.Upstream = [this] { return proxy::TUpstream{SOCKSChk.Checked(), UpstreamHost, UpstreamPort}; };
    Relay1.ProcessMessages = [this] { Application().ProcessMessages(); };
}

TForm1::~TForm1() {
    // The workers quit and are joined first: their pairs end silently, as
    // this thread's do below.
    Service.EndWorkers();
    // The end of the program: no teardown through the relay, no log line;
    // the components close their sockets silently as they go.
    Application().Loop().UnregisterTarget(target_);
    // The file writes out what is buffered as it goes; a failure then has
    // nobody to tell. The pending flush must not run into a freed window.
    if (logFlush_) Application().Loop().CancelTimer(logFlush_);
    if (accessFlush_) Application().Loop().CancelTimer(accessFlush_);
}

// ApplyToolTip gets no argument, so the text must be in toolTip_ before the call.
void TForm1::SetToolTip(const std::string& text) {
    toolTip_ = text;
    ApplyToolTip();
}

// Only emptiness is tested, not whether the text is a number. The edit is locked while the server
// listens, so typing cannot enable Start beside an active Stop.
void TForm1::LocalPortChange() { StartBut.SetEnabled(!LocalPort.Text().empty()); }

void TForm1::StartButClick() {
    // Nothing listens without the login the user asked for.
    Relay1.Settings.Logins.reset();
    if (!AuthFile.empty()) Relay1.Settings.Logins = std::make_shared<const proxy::TLogins>(proxy::TLogins::Load(AuthFile));
    Relay1.Settings.Socks5 = Socks5;
    // And none without the routes asked for.
    Relay1.Settings.Rules.reset();
    if (!RulesFile.empty()) {
        Relay1.Settings.Rules = std::make_shared<const route::TRules>(route::TRules::Load(RulesFile));
        ShowRules();
    }
    const proxy::TProxySettings settings = ProxySettings();
    Service.Start(settings);
    // On this loop the server's OnInfo showed the listening already.
    if (settings.threads < 0) return;
    // The workers accept already: lines are built from now, and this thread
    // takes them only once the log is open, as with one loop, where nothing
    // comes between the status line and the log's opening.
    Service.SetLogging(LogChk.Checked() || LogOpen);
    ShowListening();
    Service.SetLogging(LogOpen);
}

proxy::TProxySettings TForm1::ProxySettings() const {
    proxy::TProxySettings s;
    s.server = proxy::ServerSettingsOf(BinaryServer1);
    s.server.address = ListenAddress;
    s.server.port = LocalPort.Text().substr(0, 255);
    s.relay = Relay1.Settings;
    if (Relay1.Upstream) s.upstream = Relay1.Upstream();
    s.threads = Threads;
    s.proxyFrom = ProxyFrom;
    s.showPairs = TableShown || api_ != nullptr;
    return s;
}

void TForm1::BinaryServer1Info(net::TSockCtrl*, int icode, net::TSocketBase* s) {
    if (icode == net::kInfoRefused) Relay1.NoteRefused(s);
    if (icode != net::kInfoListening) return;
    ShowListening();
}

void TForm1::ShowListening() {
    StatusBar1.SetSimpleText(" Listening on port: " + BinaryServer1.Port());
    WarnIfOpen();
    StopBut.SetEnabled(true);
    StartBut.SetEnabled(false);
    LocalPort.SetEnabled(false);
    LogChk.SetEnabled(false);
    SOCKSChk.SetEnabled(false);
    Timer1.SetEnabled(true);
    if (LogChk.Checked() != LogOpen) OpenLog();
}

void TForm1::StopServer() {
    // The log and the table are done with even when a close failed.
    std::exception_ptr failure;
    try {
        Service.Stop();
    } catch (...) {
        failure = std::current_exception();
    }
    CloseLog();
    ResetTable();
    if (failure) std::rethrow_exception(failure);
}

void TForm1::StopButClick() {
    // The controls show the stopped state even when a close failed.
    std::exception_ptr failure;
    try {
        StopServer();
    } catch (...) {
        failure = std::current_exception();
    }
    StopBut.SetEnabled(false);
    // No check for an empty port is needed, since the edit was locked while the server listened.
    StartBut.SetEnabled(true);
    LocalPort.SetEnabled(true);
    LogChk.SetEnabled(true);
    SOCKSChk.SetEnabled(true);
    Timer1.SetEnabled(false);
    // Written after StopServer, so that a client count shown while pairs were closing does not
    // remain in the status bar, title or tooltip.
    StatusBar1.SetSimpleText("Stopped.");
    Application().SetTitle("Vantrelo");
    SetToolTip("Vantrelo");
    if (failure) std::rethrow_exception(failure);
}

void TForm1::ExitButClick() { Close(); }

// For 3 the status bar reads "3 Client(s) connected", while the title and the tooltip share
// "Vantrelo (3 Client(s))".
void TForm1::ShowClientCount(int32_t n) {
    std::string count = std::to_string(n);
    StatusBar1.SetSimpleText(count + " Client(s) connected");
    std::string title = "Vantrelo (" + count + " Client(s))";
    Application().SetTitle(title);
    SetToolTip(title);
}

// PostFree posts this message to target_, so an outbound client is released from the message loop
// and not inside one of its own handlers. Other messages are ignored.
void TForm1::HandleMessage(unsigned msg, uintptr_t wparam, intptr_t lparam) {
    if (msg == proxy::WM_FREECLIENT) WMFreeClient(wparam, lparam);
}

}  // namespace app
