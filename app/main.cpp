// The program: the application, a front end, the main window.
#include "app/Form.h"
#include "app/HashCommand.h"
#include "app/Switches.h"
#include "ui/headless/HeadlessFrontEnd.h"
#include "ui/headless/ServiceNotify.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kHelp =
    "Vantrelo V " VANTRELO_VERSION " BETA - a SOCKS4, SOCKS4a and SOCKS5 proxy, with a window or without one\n"
    "\n"
    "Switches (matched by their first letters, in any case):\n"
    "  -P<port>          the port to listen on, e.g. -P1080\n"
    "  -GO               start listening at once (needs -P)\n"
    "  -RH<host> <port>  chain to the upstream SOCKS4 server host:port\n"
    "  -TRAY             minimising moves the program into the notification area\n"
    "  -MIN              start minimised\n"
    "  -RES              admit only the clients listed in ok_hosts.txt\n"
    "  -LOG<file>        log connections to file (in place of the file dialog)\n"
    "  -ACCESSLOG<file>  one JSON line per ended connection, UDP association and\n"
    "                    refusal, for programs to read; -ACCESSLOG-: to standard error\n"
    "  -LIMSEND<kpm>     limit data towards destinations, kilobytes per minute (0 or more)\n"
    "  -LIMRECV<kpm>     limit data back to clients, kilobytes per minute (0 or more)\n"
    "  -COPY             relay every connection through the 2 KiB buffers (no splice)\n"
    "  -SOCKS4A          take SOCKS4a requests too: a host name the proxy resolves (or the upstream does)\n"
    "  -SOCKS5           take SOCKS version 5 clients too, on the same port\n"
    "  -HTTP             take HTTP/1.x proxy clients too, on the same port (CONNECT and\n"
    "                    forwarded http:// requests)\n"
    "  -AUTH<file>       SOCKS5 and HTTP logins from file (name:hash lines, as vantrelo\n"
    "                    -HASH makes them); version 4 clients are then refused\n"
    "  -UDP              SOCKS5 UDP ASSOCIATE too (needs -SOCKS5), e.g. DNS with Dante's socksify:\n"
    "                    SOCKS5_SERVER=127.0.0.1:1080 socksify dig @192.0.2.53 example.org\n"
    "  -BIND             BIND too, SOCKS4 and SOCKS5: the far side connects back, e.g. active FTP:\n"
    "                    SOCKS5_SERVER=127.0.0.1:1080 socksify ftp -A 192.0.2.21\n"
    "  -WAITBIND<s>      a BIND waits s seconds for its peer (default 120)\n"
    "  -ADDR<address>    listen on this address only: -ADDR127.0.0.1, -ADDR::1, or\n"
    "                    -ADDR:: for every IPv6 and IPv4 address\n"
    "  -CONTROL          a right click on the table's row: Disconnect, Limit this\n"
    "                    client, Block this destination (with -RULES); the table\n"
    "                    shows each connection's rates\n"
    "  -GRAPH            show a strip of the traffic each way beneath the table\n"
    "  -METRICS<a:p>     serve GET /metrics (Prometheus text) on address:port, e.g.\n"
    "                    -METRICS127.0.0.1:9464; no login: keep it on a loopback address\n"
    "  -API<path>        a control socket (Unix, mode 0600) answering HTTP with JSON:\n"
    "                    GET /sessions, DELETE /sessions/ID, GET /users, POST /reload,\n"
    "                    GET /health\n"
    "  -REQTIMEOUT<s>    close a client that has not sent its whole request within s\n"
    "                    seconds of connecting (default 30; 0: never)\n"
    "  -IDLETIMEOUT<s>   close a pair or UDP association that moves nothing either\n"
    "                    way for s seconds (default 0: never)\n"
    "  -DENY<list>       refuse destinations in these addresses and blocks, e.g.\n"
    "                    -DENY10.0.0.0/8,::1 (the proxy's own port is always refused)\n"
    "  -RULES<file>      choose each connection's way by the rules in file: upstreams\n"
    "                    (socks4, socks4a, socks5, socks5h, http) and routes\n"
    "                    (see \"Routes and upstreams\" in vantrelo(1))\n"
    "  -OUTADDR<address> connect to destinations from this address; -OUTADDRsame:\n"
    "                    from the address the client connected to\n"
    "  -THREADS<n>       relay on n worker threads; -THREADS0: one per processor\n"
    "  -PROXYPROTO<list> connections from these addresses or CIDR blocks (load\n"
    "                    balancers) start with a PROXY protocol header, v1 or v2\n"
    "  -MAXCONN<n>       admit at most n clients at once (64 without it)\n"
    "  -NOGUI            run without a window (also when there is no display)\n"
    "  -HASH<name>       read a password on standard input and print the line\n"
    "                    name:hash for the login file of -AUTH (yescrypt)\n"
    "  -VERSION          print the version (also --version)\n"
    "  -HELP             print this text (also --help, -h)\n"
    "\n"
    "SIGHUP reads ok_hosts.txt (with -RES), the login file and the rules file again\n"
    "and reopens the log and the access log; SIGINT and SIGTERM stop as the Stop\n"
    "button does.\n";

// Goes to standard error on the two paths that end with exit code 2: a usage error in the words,
// and a run without a window that has no -GO or no port.
constexpr const char* kUsage = "usage: vantrelo -NOGUI -P<port> -GO [switches]   (vantrelo -HELP lists them)\n";

#ifdef VANTRELO_WINDOW_MODULE
// The window, unless -NOGUI says otherwise or there is no display to show it on.
bool WantWindow(const std::vector<std::string>& words) {
    // Checked before the display variables, so -NOGUI wins even on a desktop where DISPLAY is set.
    if (app::AnySwitch(words, "-NOGUI")) return false;
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        // A variable that is set but empty counts as no display, so DISPLAY= in front of the
        // command also leads to the run without a window.
        const char* v = std::getenv(var);
        if (v && *v) return true;
    }
    return false;
}

// The window lives in a module found from the executable's own place:
// beside it in the build tree, in the module folder of an install tree.
// Returns false when it cannot be loaded; the program then runs without it.
bool RunWindow(int argc, char** argv, int& status) {
    char self[PATH_MAX];
    // readlink writes no terminating zero. The string is therefore built from the returned length
    // n, and a result of zero or less means no window.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    std::string dir(self, static_cast<size_t>(n));
    // Keeps the last slash, so the module name can be appended directly: /opt/v/bin/vantrelo
    // becomes /opt/v/bin/.
    dir.erase(dir.rfind('/') + 1);
    std::string path = dir + VANTRELO_WINDOW_MODULE;
    // The place beside the executable is tried first. If no file is there the installed path is
    // taken unchecked, and dlopen reports it when that is missing too.
    if (::access(path.c_str(), F_OK) != 0) path = dir + VANTRELO_WINDOW_MODULE_INSTALLED;
    // RTLD_NOW resolves the module's functions during loading, so an unresolved symbol fails here,
    // where the program can still go on without a window, and not in the middle of a run.
    // RTLD_LOCAL keeps the module's names from serving libraries loaded later.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "No window: %s\n", ::dlerror());
        return false;
    }
    using Run = int (*)(int, char**);
    // The lookup uses the plain name, so the module has to export it with C linkage, and its
    // signature must match Run because the cast checks nothing.
    auto run = reinterpret_cast<Run>(::dlsym(module, "VantreloRunWindow"));
    if (!run) {
        std::fprintf(stderr, "No window: %s\n", ::dlerror());
        return false;
    }
    // The exit code travels through status, while the return value tells whether the window ran at
    // all. A window that ends with a nonzero code is thus not mistaken for a module that failed to
    // load.
    status = run(argc, argv);
    return true;  // the module stays loaded: its objects may have exit handlers
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // A broken connection is an error code, never a signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (app::WantsHelp(words)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (app::WantsVersion(words)) {
        std::fputs("Vantrelo " VANTRELO_VERSION "\n", stdout);
        return 0;
    }
    for (const auto& w : words)
        if (app::HasSwitch(w, "-HASH")) return app::HashCommand(w, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
    const std::vector<std::string> unknown = app::UnknownWords(words);
#ifdef VANTRELO_WINDOW_MODULE
    if (WantWindow(words)) {
        // The window goes on without a word it cannot use, and shows what
        // it does take.
        for (const auto& w : unknown) std::fprintf(stderr, "unknown switch %s, ignored\n", w.c_str());
        int status = 0;
        if (RunWindow(argc, argv, status)) return status;
    }
#endif
    // Without a window nobody would see that a misspelt -AUTH left the
    // proxy open: an unknown word ends the start.
    if (!unknown.empty()) {
        std::fprintf(stderr, "Error: unknown switch %s\n", unknown.front().c_str());
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (std::string error = app::UsageError(words, false); !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The main thread's loop: every object of the window and the proxy on
    // this thread is built on it.
    net::EventLoop loop;
    ui::TApplication application(loop);
    application.ShowMainForm = false;
    application.Initialize(argc, argv);
    application.SetTitle("Vantrelos");

    ui::THeadlessFrontEnd frontEnd(application);
    app::TForm1 form(application);
    form.TableShown = false;  // no window shows it
    application.SetMainForm(&form);
    frontEnd.WatchStatusBar(form.StatusBar1);
    // Under a service manager its status carries the throughput too.
    if (const char* n = std::getenv("NOTIFY_SOCKET"); n && *n)
        form.OnThroughput = [&frontEnd](const std::string& rates) { frontEnd.SetServiceSuffix(rates); };
    frontEnd.OnStopRequest = [&] {
        // The program ends even when stopping raised; the error is shown.
        struct Quit {
            ui::TApplication& app;
            ~Quit() { app.Terminate(); }
        } quit{application};
        // As the Stop button does, so the log gets its close line.
        if (form.StopBut.Enabled()) form.StopButClick();
    };
    frontEnd.OnReloadRequest = [&] { form.Reload(); };
    application.RunHandler([&] { form.FormCreate(); });

    bool go = app::AnySwitch(words, "-GO");
    if (!go || form.LocalPort.Text().empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!form.StopBut.Enabled()) return 1;  // listening failed; the error is on standard error
    ui::ServiceNotify("READY=1");
    application.Run();
    return 0;
}
