// The two Debian packages as scripts/package.sh builds them, unpacked by
// dpkg-deb into folders of the build tree (nothing is installed): their
// files and dependencies, Debian's checkers, and the unpacked program
// running headless and with its window.
#include "e2e/Harness.h"

#include "app/Switches.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <sys/socket.h>
#include <set>
#include <optional>
#include <sstream>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests read a tree made before they run: the packages themselves in out, each one unpacked
// alone in a folder of its own name, and both merged in root. Checks on what belongs to which
// package use the single folders, while programs mostly run from root, where the proxy can find
// the window module.
const std::string kWork = VANTRELO_DIST_WORK;
const std::string kRoot = kWork + "/root";  // both packages together
const std::string kVersion = VANTRELO_VERSION;

std::string Deb(const std::string& name) { return kWork + "/out/" + name + "_" + kVersion + "_amd64.deb"; }

// A file that cannot be opened gives an empty string and no failure, so callers notice it only by
// the text they miss. Reading to the end of the stream, without asking for a size, also suits
// /proc files, which report a size of zero.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Every file and link below root, as a path from root.
std::set<std::string> FilesBelow(const std::string& root) {
    std::set<std::string> files;
    // is_directory follows links, so the is_symlink test is what keeps a link to a folder in the
    // list. Plain folders are left out, even empty ones.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory() || e.is_symlink()) files.insert(fs::relative(e.path(), root).string());
    return files;
}

// Asked for one field, dpkg-deb prints the bare value and a newline, which is why the exact
// comparisons below end in \n. The check is an EXPECT because gtest's ASSERT cannot be used in a
// function that returns a value.
std::string Field(const std::string& deb, const std::string& field) {
    auto r = RunTool({"dpkg-deb", "-f", deb, field}, "", 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(Package, EachHoldsItsOwnFiles) {
    EXPECT_EQ(FilesBelow(kWork + "/vantrelo"), (std::set<std::string>{
                                                   "etc/default/vantrelo",
                                                   "etc/logrotate.d/vantrelo",
                                                   "usr/bin/vantrelo",
                                                   "usr/lib/systemd/system/vantrelo.service",
                                                   "usr/share/doc/vantrelo/README.md",
                                                   "usr/share/doc/vantrelo/changelog.gz",
                                                   "usr/share/doc/vantrelo/copyright",
                                                   "usr/share/doc/vantrelo/docs/screenshot.png",
                                                   "usr/share/doc/vantrelo/docs/screenshot-graph.png",
                                                   "usr/share/doc/vantrelo/docs/screenshot-menu.png",
                                                   "usr/share/doc/vantrelo/examples/README",
                                                   "usr/share/doc/vantrelo/examples/ok_hosts.txt",
                                                   "usr/share/doc/vantrelo/examples/rules",
                                                   "usr/share/doc/vantrelo/examples/users",
                                                   "usr/share/man/man1/vantrelo.1.gz",
                                               }));
    EXPECT_EQ(FilesBelow(kWork + "/vantrelo-window"), (std::set<std::string>{
                                                          "usr/lib/vantrelo/vantrelo-window.so",
                                                          "usr/share/applications/vantrelo.desktop",
                                                          "usr/share/doc/vantrelo-window/changelog.gz",
                                                          "usr/share/doc/vantrelo-window/copyright",
                                                          "usr/share/icons/hicolor/16x16/apps/vantrelo.png",
                                                          "usr/share/icons/hicolor/32x32/apps/vantrelo.png",
                                                          "usr/share/icons/hicolor/48x48/apps/vantrelo.png",
                                                          "usr/share/icons/hicolor/64x64/apps/vantrelo.png",
                                                          "usr/share/icons/hicolor/scalable/apps/vantrelo.svg",
                                                          "usr/share/metainfo/invalid.vantrelo.Vantrelo.metainfo.xml",
                                                      }));
    // The service's settings survive an upgrade as the admin left them.
    auto conffiles = RunTool({"dpkg-deb", "--info", Deb("vantrelo"), "conffiles"}, "", 30s);
    EXPECT_EQ(conffiles.out, "/etc/default/vantrelo\n/etc/logrotate.d/vantrelo\n");
    // Every picture of the README is where its link points.
    std::string readme = ReadFile(kRoot + "/usr/share/doc/vantrelo/README.md");
    EXPECT_THAT(readme, HasSubstr("](docs/screenshot.png)"));
    for (size_t at = readme.find("](docs/"); at != std::string::npos; at = readme.find("](docs/", at + 1)) {
        const std::string link = readme.substr(at + 2, readme.find(')', at) - at - 2);
        EXPECT_TRUE(fs::exists(kRoot + "/usr/share/doc/vantrelo/" + link)) << link;
    }
}

TEST(Package, TheProxyNeedsNoToolkitAndTheWindowNeedsTheProxy) {
    std::string proxy = Field(Deb("vantrelo"), "Depends");
    std::string window = Field(Deb("vantrelo-window"), "Depends");
    std::cout << "vantrelo Depends: " << proxy << "vantrelo-window Depends: " << window;
    EXPECT_THAT(proxy, AllOf(HasSubstr("libc6"), HasSubstr("libstdc++6"), HasSubstr("libsystemd0")));
    std::string lower = proxy;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The search runs on a lowercase copy so that it finds the name in either spelling; the
    // message shows the field as it was.
    EXPECT_EQ(lower.find("qt"), std::string::npos) << proxy;
    // The dependency names the exact version, so the module cannot be installed beside a proxy of
    // another version.
    EXPECT_THAT(window, AllOf(HasSubstr("vantrelo (= " + kVersion + ")"), HasSubstr("libqt6core6"),
                              HasSubstr("libqt6gui6"), HasSubstr("libqt6widgets6")));
    // The executable itself links no Qt library; the module does.
    auto exe = RunTool({"objdump", "-p", kRoot + "/usr/bin/vantrelo"}, "", 30s);
    // NEEDED must be there as well: if objdump failed and printed nothing, the check for no Qt
    // would pass on its own.
    EXPECT_THAT(exe.out, AllOf(HasSubstr("NEEDED"), Not(HasSubstr("Qt"))));
    auto module = RunTool({"objdump", "-p", kRoot + "/usr/lib/vantrelo/vantrelo-window.so"}, "", 30s);
    EXPECT_THAT(module.out, AllOf(HasSubstr("libQt6Widgets"), Not(HasSubstr("libsystemd"))));
    EXPECT_EQ(Field(Deb("vantrelo"), "Version"), kVersion + "\n");
    EXPECT_EQ(Field(Deb("vantrelo"), "Suggests"), "vantrelo-window\n");
}

TEST(Package, LintianFindsNoError) {
    auto r = RunTool({"lintian", "--fail-on", "error", "--pedantic", Deb("vantrelo"), Deb("vantrelo-window")}, "",
                     240s);
    std::cout << "lintian:\n" << r.out << r.err;
    EXPECT_EQ(r.status, 0);
    // A tag counts only at the start of a line. This finds one after a line break, and the rfind
    // from position 0 below finds one on the very first line.
    EXPECT_THAT(r.out, Not(HasSubstr("\nE: "))) << r.out;
    EXPECT_EQ(r.out.rfind("E: ", 0), std::string::npos) << r.out;
}

TEST(Package, DesktopEntryIsValidAndNamesWhatIsInstalled) {
    std::string entry = kRoot + "/usr/share/applications/vantrelo.desktop";
    auto r = RunTool({"desktop-file-validate", entry}, "", 30s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    std::string text = ReadFile(entry);
    EXPECT_THAT(text, AllOf(HasSubstr("\nExec=vantrelo -ADDR127.0.0.1 -SOCKS5 -SOCKS4A -GRAPH -CONTROL -THREADS0\n"), HasSubstr("\nIcon=vantrelo\n"),
                            HasSubstr("\nCategories=Network;"), HasSubstr("\nType=Application\n")));
    EXPECT_TRUE(fs::exists(kRoot + "/usr/bin/vantrelo"));
    EXPECT_TRUE(fs::exists(kRoot + "/usr/share/icons/hicolor/48x48/apps/vantrelo.png"));
}

TEST(Package, ManualPageFormatsWithoutWarnings) {
    auto page = RunTool({"gzip", "-dc", kRoot + "/usr/share/man/man1/vantrelo.1.gz"}, "", 30s);
    ASSERT_EQ(page.status, 0) << page.err;
    ASSERT_THAT(page.out, HasSubstr(".TH VANTRELO 1"));
    // -ww turns on all warnings and -z drops the formatted page. Warnings alone do not change the
    // exit status, so the empty standard error is the check that counts.
    auto r = RunTool({"groff", "-ww", "-z", "-man"}, page.out, 30s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The page names the version it documents.
    EXPECT_THAT(page.out, HasSubstr("\"vantrelo " + kVersion + "\""));
}

// systemd-analyze inside the unpacked root, which also holds the system's
// own units; MANPATH lets it find the page named in Documentation=.
std::vector<std::string> Analyze(std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "MANPATH=" + kRoot + "/usr/share/man", "systemd-analyze"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(Package, ServiceUnitVerifies) {
    auto r = RunTool(Analyze({"verify", "--root=" + kRoot, "vantrelo.service"}), "", 60s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
    std::string unit = ReadFile(kRoot + "/usr/lib/systemd/system/vantrelo.service");
    EXPECT_THAT(unit, AllOf(HasSubstr("\nType=notify\n"), HasSubstr("\nExecStart=/usr/bin/vantrelo $VANTRELO_ARGS\n"),
                            HasSubstr("\nEnvironmentFile=-/etc/default/vantrelo\n"),
                            HasSubstr("\nStateDirectory=vantrelo\n"), HasSubstr("\nDynamicUser=yes\n"),
                            HasSubstr("\nRestart=on-failure\n"), HasSubstr("\nExecReload=kill -HUP $MAINPID\n"), HasSubstr("\nLimitNOFILE=8192\n")));
    std::string defaults = ReadFile(kRoot + "/etc/default/vantrelo");
    EXPECT_THAT(defaults, HasSubstr("\nVANTRELO_ARGS=\"-NOGUI -P1080 -ADDR127.0.0.1 -SOCKS5 -SOCKS4A -IDLETIMEOUT3600 -GO -THREADS0 -MAXCONN1024 -ACCESSLOG-\"\n"));
    // A comment for every switch of the program, and the two safe ways out.
    for (size_t i = 0; i < app::kKnownSwitchCount; ++i)
        EXPECT_THAT(defaults, HasSubstr("#   " + std::string(app::kKnownSwitches[i]))) << app::kKnownSwitches[i];
    EXPECT_THAT(defaults, AllOf(HasSubstr("-RES -GO -THREADS0 -MAXCONN1024 -ACCESSLOG-\""), HasSubstr("-AUTHusers -GO -THREADS0 -MAXCONN1024 -ACCESSLOG-\""), HasSubstr("ok_hosts.txt")));
}

TEST(Package, LogrotateRuleParses) {
    const std::string rule = kRoot + "/etc/logrotate.d/vantrelo";
    // With -d logrotate only reports what it would do and rotates nothing; -s keeps it to a state
    // file in the work folder instead of the system's. Its report may come on either stream, so
    // both are searched.
    auto r = RunTool({"logrotate", "-d", "-s", kWork + "/logrotate.status", rule}, "", 30s);
    std::cout << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, AllOf(HasSubstr("/var/lib/vantrelo/*.log"), Not(HasSubstr("error"))));
    // The reload sends SIGHUP through the unit's ExecReload, and on that signal the proxy opens
    // its log anew under the old name.
    EXPECT_THAT(ReadFile(rule), HasSubstr("systemctl reload vantrelo.service"));
}

TEST(Package, MetainfoValidates) {
    const std::string file = kRoot + "/usr/share/metainfo/invalid.vantrelo.Vantrelo.metainfo.xml";
    auto r = RunTool({"appstreamcli", "validate", "--no-net", file}, "", 60s);
    std::cout << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The metainfo has to carry a release entry for the version being built, so raising the
    // version means adding one there.
    EXPECT_THAT(ReadFile(file), AllOf(HasSubstr("<release version=\"" + kVersion + "\""),
                                      HasSubstr("<launchable type=\"desktop-id\">vantrelo.desktop<")));
}

// A TCP connection to addr:port, or -1 when it is refused.
Fd ConnectTo(const char* addr, uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
    return fd;
}

// The shipped switches, with a port of the system's choice: the machine's
// own clients only, SOCKS5 and SOCKS4 both.
TEST(Package, TheShippedDefaultsListenOnTheLoopbackAddressOnly) {
    std::string defaults = ReadFile(kRoot + "/etc/default/vantrelo");
    const std::string key = "\nVANTRELO_ARGS=\"";
    size_t at = defaults.find(key);
    ASSERT_NE(at, std::string::npos);
    std::istringstream words(defaults.substr(at + key.size(), defaults.find('"', at + key.size()) - at - key.size()));
    std::vector<std::string> args;
    bool port1080 = false;
    for (std::string w; words >> w;) {
        if (w == "-P1080") port1080 = true, w = "-P0";
        args.push_back(w);
    }
    ASSERT_TRUE(port1080);
    Server echo(Echo());
    Process proxy(kRoot + "/usr/bin/vantrelo", args);
    auto line = proxy.WaitOut([](const std::string& l) { return l.rfind(" Listening on port: ", 0) == 0; }, 10s);
    ASSERT_TRUE(line) << "not listening; standard error: " << ::testing::PrintToString(proxy.Err());
    auto port = static_cast<uint16_t>(std::stoul(line->substr(20)));
    EXPECT_FALSE(ConnectTo("127.0.0.2", port)) << "listens beyond 127.0.0.1";
    Fd five = ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(five);
    SetIoTimeout(five.Get(), 10s);
    ASSERT_TRUE(SendAll(five.Get(), std::string("\x05\x01\x00", 3)));
    EXPECT_EQ(RecvExactly(five.Get(), 2), std::string("\x05\x00", 2));
    Reply reply;
    Fd four = SocksConnect(port, echo.Port(), &reply);
    EXPECT_EQ(Hex(reply), Hex(Granted()));
    EXPECT_EQ(proxy.Terminate(), 0);
    // Standard error carries the access log's lines, as the journal takes them, and nothing else.
    for (const std::string& l : proxy.Err()) EXPECT_EQ(l.rfind("{\"", 0), 0u) << l;
}

TEST(Package, ServiceUnitIsRatedAtMostTwo) {
    // The threshold is in tenths, so 20 means the 2.0 checked below; above it, systemd-analyze
    // exits with a failure. The figure is also read from the text so that the test can print it.
    auto r = RunTool(Analyze({"security", "--offline=yes", "--root=" + kRoot, "--threshold=20", "vantrelo.service"}),
                     "", 60s);
    const std::string overall = "Overall exposure level for vantrelo.service: ";
    size_t at = r.out.find(overall);
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    double exposure = std::stod(r.out.substr(at + overall.size()));
    std::cout << "exposure: " << exposure << "\n";
    EXPECT_LE(exposure, 2.0);
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Package, UnpackedProxyRelaysHeadless) {
    Server echo(Echo());
    Process proxy(kRoot + "/usr/bin/vantrelo", {"-NOGUI", "-P0", "-GO", "-ADDR127.0.0.1"});
    auto line = proxy.WaitOut([](const std::string& l) { return l.rfind(" Listening on port: ", 0) == 0; }, 10s);
    ASSERT_TRUE(line) << "not listening; standard error: " << ::testing::PrintToString(proxy.Err());
    auto port = static_cast<uint16_t>(std::stoul(line->substr(20)));
    Reply reply;
    Fd pair = SocksConnect(port, echo.Port(), &reply);
    ASSERT_EQ(Hex(reply), Hex(Granted()));
    ASSERT_TRUE(SendAll(pair.Get(), "through the package"));
    EXPECT_EQ(RecvExactly(pair.Get(), 19), "through the package");
    EXPECT_EQ(proxy.Terminate(), 0);
    EXPECT_THAT(proxy.Err(), ElementsAre());
}

// Xvfb on a display number of this process's own: the lowest free one,
// which -displayfd alone would pick, may still be losing its socket to the
// cleanup of another test's server. Xvfb writes the number once ready.
// -noreset: a reset when the last client leaves refuses whoever connects
// during it.
class XServer {
public:
    XServer() {
        const int base = 3000 + static_cast<int>(::getpid() % 400) * 16;
        for (int attempt = 0; attempt < 8 && display_.empty(); ++attempt) {
            const std::string number = std::to_string(base + attempt);
            server_.emplace("Xvfb", std::vector<std::string>{":" + number, "-displayfd", "1", "-screen", "0",
                                                             "640x480x24", "-nolisten", "tcp", "-noreset"});
            // A number in use ends Xvfb without a line.
            if (server_->WaitOut([&](const std::string& l) { return l == number; }, 10s)) display_ = ":" + number;
            else server_.reset();
        }
    }
    const std::string& Display() const { return display_; }

private:
    std::optional<Process> server_;
    std::string display_;
};

// The kernel lists each mapped file there by its full path, so the module shows up once it is
// loaded. For a process that is gone the text is empty and the answer is false.
bool MapsHold(pid_t pid, const std::string& path) {
    return ReadFile("/proc/" + std::to_string(pid) + "/maps").find(path) != std::string::npos;
}

TEST(Package, UnpackedWindowFindsItsModule) {
    XServer x;
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", x.Display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    // The display variables must be set before this start. Without the two removed ones, Qt is
    // left with the X server just started. As x is declared first, it is destroyed after the
    // program that uses it.
    Process window(kRoot + "/usr/bin/vantrelo", {"-P0"});
    const std::string module = kRoot + "/usr/lib/vantrelo/vantrelo-window.so";
    // The wait also ends when the program does, so an early exit is reported at once instead of
    // after 20 seconds.
    EXPECT_TRUE(WaitUntil([&] { return !window.Running() || MapsHold(window.Pid(), module); }, 20s));
    ASSERT_TRUE(window.Running()) << "ended; standard error: " << ::testing::PrintToString(window.Err());
    EXPECT_TRUE(MapsHold(window.Pid(), module));
    // The window, not the headless front end with its status lines.
    auto title = RunTool({"xdotool", "search", "--sync", "--name", "^Vantrelo$"}, "", 20s);
    // With --sync xdotool waits until a window of exactly this name exists; if none appears, the
    // 20-second limit passed to RunTool bounds the wait.
    EXPECT_EQ(title.status, 0) << title.err;
    EXPECT_THAT(window.Out(), ElementsAre());
    window.Terminate();
}

TEST(Package, ProxyWithoutTheWindowPackageRunsHeadlessOnADesktop) {
    XServer x;
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", x.Display().c_str(), 1);
    Process proxy(kWork + "/vantrelo/usr/bin/vantrelo", {"-P0", "-GO", "-ADDR127.0.0.1"});
    EXPECT_TRUE(proxy.WaitOut([](const std::string& l) { return l.rfind(" Listening on port: ", 0) == 0; }, 10s));
    EXPECT_EQ(proxy.Terminate(), 0);
    ASSERT_EQ(proxy.Err().size(), 1u);
    EXPECT_THAT(proxy.Err().front(), AllOf(HasSubstr("No window"), HasSubstr("vantrelo-window.so")));
}

}  // namespace
}  // namespace e2e
