// Real programs that speak only HTTP to a proxy, through -HTTP, against
// loopback servers: wget, git over dumb HTTP, pip against a package index,
// apt against a repository, headless Chromium. Each checks the bytes it
// got, and the proxy's log shows they came through it.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace e2e {
namespace {

// A static file server for a directory (python3's http.server), ended by
// SIGTERM with status 0.
const char* kFileServer =
    "import functools, http.server, signal, sys\n"
    "signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))\n"
    "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
    "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
    "print('port', s.server_address[1], flush=True)\n"
    "s.serve_forever()\n";

// Writes a wheel and the simple index that lists it.
const char* kPackageIndex =
    "import base64, hashlib, os, sys, zipfile\n"
    "root = sys.argv[1]\n"
    "os.makedirs(root + '/simple/demo-pkg')\n"
    "name = 'demo_pkg-1.0-py3-none-any.whl'\n"
    "files = {'demo_pkg/__init__.py': b'VALUE = 1\\n',\n"
    "         'demo_pkg-1.0.dist-info/METADATA': b'Metadata-Version: 2.1\\nName: demo-pkg\\nVersion: 1.0\\n',\n"
    "         'demo_pkg-1.0.dist-info/WHEEL': b'Wheel-Version: 1.0\\nGenerator: test\\nRoot-Is-Purelib: true\\n"
    "Tag: py3-none-any\\n'}\n"
    "record = ''.join('%s,sha256=%s,%d\\n' % (k, base64.urlsafe_b64encode(hashlib.sha256(v).digest())"
    ".rstrip(b'=').decode(), len(v)) for k, v in files.items())\n"
    "files['demo_pkg-1.0.dist-info/RECORD'] = (record + 'demo_pkg-1.0.dist-info/RECORD,,\\n').encode()\n"
    "with zipfile.ZipFile(root + '/simple/demo-pkg/' + name, 'w') as z:\n"
    "    for k, v in files.items(): z.writestr(k, v)\n"
    "open(root + '/simple/demo-pkg/index.html', 'w').write('<a href=\"%s\">%s</a>\\n' % (name, name))\n"
    "open(root + '/simple/index.html', 'w').write('<a href=\"demo-pkg/\">demo-pkg</a>\\n')\n";

bool Have(const char* path) { return ::access(path, X_OK) == 0; }

// No proxy variable of the test's own environment leaks into the tools.
std::vector<std::string> Clean(std::vector<std::string> argv) {
    std::vector<std::string> out = {"env", "-u", "no_proxy", "-u", "NO_PROXY", "-u", "http_proxy", "-u",
                                    "https_proxy", "-u", "HTTP_PROXY", "-u", "HTTPS_PROXY", "-u", "ALL_PROXY",
                                    "-u", "all_proxy"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

class HttpClients : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vantrelo-httpclients-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        Sh("mkdir -p '" + Path("www") + "'");
        proxy_ = std::make_unique<Proxy>(std::vector<std::string>{"-P0", "-GO", "-HTTP", "-LOG" + Path("relay.log")});
        ASSERT_NE(proxy_->WaitListening(), 0);
    }
    void TearDown() override {
        web_.reset();
        proxy_.reset();
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxy_->Port()); }
    void Sh(const std::string& script) {
        ToolResult r = RunTool({"sh", "-ec", script}, "", 60s);
        ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
    }
    // Serves www/ once it is filled; returns its base URL.
    std::string Serve() {
        web_ = std::make_unique<Process>("/usr/bin/python3", std::vector<std::string>{"-c", kFileServer, Path("www")});
        auto line = web_->WaitOut([](const std::string& l) { return l.rfind("port ", 0) == 0; }, 20s);
        EXPECT_TRUE(line);
        webPort_ = line ? std::stoi(line->substr(5)) : 0;
        return "http://127.0.0.1:" + std::to_string(webPort_);
    }
    // Connections the proxy made to the file server.
    size_t ThroughProxy() const {
        const std::string log = ReadAll(dir_ + "/relay.log");
        const std::string line = " to 127.0.0.1:" + std::to_string(webPort_) + " - **Connect**";
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }

    std::string dir_;
    std::unique_ptr<Proxy> proxy_;
    std::unique_ptr<Process> web_;
    int webPort_ = 0;
};

TEST_F(HttpClients, WgetWithHttpProxy) {
    if (!Have("/usr/bin/wget")) GTEST_SKIP() << "no wget";
    std::ofstream(Path("www/file.bin"), std::ios::binary) << Stream(71).Take(2u << 20);
    const std::string base = Serve();
    ToolResult r = RunTool(Clean({"http_proxy=" + ProxyUrl(), "wget", "-q", "-O", Path("got.bin"), base + "/file.bin"}),
                           "", 60s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadAll(Path("got.bin")) == ReadAll(Path("www/file.bin")));
    EXPECT_GE(ThroughProxy(), 1u);
}

TEST_F(HttpClients, GitClonesOverDumbHttp) {
    if (!Have("/usr/bin/git")) GTEST_SKIP() << "no git";
    Sh("cd '" + dir_ + "' && git init -q src && cd src && printf 'through the proxy\\n' > README && git add README && "
       "git -c user.email=t@example.invalid -c user.name=t commit -qm one && cd .. && "
       "git clone -q --bare src www/repo.git && cd www/repo.git && git update-server-info");
    const std::string base = Serve();
    ToolResult r = RunTool(Clean({"GIT_TERMINAL_PROMPT=0", "git", "-c", "http.proxy=" + ProxyUrl(), "clone", "-q",
                                  base + "/repo.git", Path("clone")}),
                           "", 60s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadAll(Path("clone/README")), "through the proxy\n");
    EXPECT_GE(ThroughProxy(), 2u);  // refs, then objects
}

TEST_F(HttpClients, PipDownloadsFromAnIndex) {
    ToolResult pip = RunTool({"/usr/bin/python3", "-m", "pip", "--version"}, "", 30s);
    if (pip.status != 0) GTEST_SKIP() << "no pip for /usr/bin/python3";
    ToolResult made = RunTool({"/usr/bin/python3", "-c", kPackageIndex, Path("www")}, "", 30s);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string base = Serve();
    ToolResult r = RunTool(Clean({"/usr/bin/python3", "-m", "pip", "download", "--isolated", "--disable-pip-version-check",
                                  "--no-cache-dir", "--no-deps", "--index-url", base + "/simple/", "--proxy", ProxyUrl(),
                                  "-d", Path("pip"), "demo-pkg"}),
                           "", 120s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string wheel = "/demo_pkg-1.0-py3-none-any.whl";
    EXPECT_FALSE(ReadAll(Path("www/simple/demo-pkg") + wheel).empty());
    EXPECT_TRUE(ReadAll(Path("pip") + wheel) == ReadAll(Path("www/simple/demo-pkg") + wheel));
    EXPECT_GE(ThroughProxy(), 2u);  // the index page, then the wheel
}

TEST_F(HttpClients, AptUpdatesAndDownloadsFromARepository) {
    if (!Have("/usr/bin/apt-get") || !Have("/usr/bin/dpkg-scanpackages")) GTEST_SKIP() << "no apt-get or dpkg-dev";
    Sh("cd '" + dir_ + "' && mkdir -p deb/DEBIAN deb/usr/share/vantrelo-demo www/apt state/lists/partial "
       "state/cache/archives/partial dl && printf 'Package: vantrelo-demo\\nVersion: 1.0\\nArchitecture: all\\n"
       "Maintainer: t <t@example.invalid>\\nDescription: a test package\\n' > deb/DEBIAN/control && "
       "echo demo > deb/usr/share/vantrelo-demo/file && dpkg-deb --build deb www/apt/vantrelo-demo_1.0_all.deb >/dev/null && "
       "cd www/apt && dpkg-scanpackages -m . /dev/null > Packages 2>/dev/null && cd ../.. && : > state/status");
    const std::string base = Serve();
    std::ofstream(Path("sources.list")) << "deb [trusted=yes] " << base << "/apt ./\n";
    // apt's state, cache and sources all in the temporary directory.
    const std::vector<std::string> options = {
        "-o", "Dir::State::Lists=" + Path("state/lists"), "-o", "Dir::State::status=" + Path("state/status"),
        "-o", "Dir::Cache=" + Path("state/cache"), "-o", "Dir::Etc::SourceList=" + Path("sources.list"),
        "-o", "Dir::Etc::SourceParts=" + Path("none"), "-o", "Dir::Etc::Parts=" + Path("none"),
        "-o", "Debug::NoLocking=1", "-o", "APT::Sandbox::User=root", "-o", "Acquire::AllowInsecureRepositories=true",
        "-o", "Acquire::http::Proxy=" + ProxyUrl()};
    auto apt = [&](const std::string& what) {
        std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", Path("dl"), "apt-get", "-q"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(what);
        if (what == "download") argv.push_back("vantrelo-demo");
        return RunTool(Clean(argv), "", 120s);
    };
    ToolResult update = apt("update");
    EXPECT_EQ(update.status, 0) << update.out << update.err;
    ToolResult download = apt("download");
    EXPECT_EQ(download.status, 0) << download.out << download.err;
    const std::string deb = "/vantrelo-demo_1.0_all.deb";
    EXPECT_FALSE(ReadAll(Path("www/apt") + deb).empty());
    EXPECT_TRUE(ReadAll(Path("dl") + deb) == ReadAll(Path("www/apt") + deb));
    EXPECT_NE(update.out.find("[IP: 127.0.0.1 " + std::to_string(proxy_->Port()) + "]"), std::string::npos)
        << update.out;
    EXPECT_GE(ThroughProxy(), 2u);
}

// With an HTTP proxy Chromium sends absolute-form requests; loopback is
// not bypassed, so the page can only have come through the proxy.
TEST_F(HttpClients, ChromiumLoadsAPage) {
    const char* chromium = "/usr/bin/chromium";
    if (!Have(chromium)) GTEST_SKIP() << "no " << chromium;
    std::ofstream(Path("www/page.html")) << "<html><body><p>through vantrelo over HTTP</p></body></html>\n";
    const std::string base = Serve();
    ToolResult r = RunTool({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--user-data-dir=" + Path("chromium"), "--proxy-server=" + ProxyUrl(),
                            "--proxy-bypass-list=<-loopback>", "--dump-dom", base + "/page.html"},
                           "", 90s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("<p>through vantrelo over HTTP</p>"), std::string::npos) << r.out;
    EXPECT_GE(ThroughProxy(), 1u);
}

}  // namespace
}  // namespace e2e
