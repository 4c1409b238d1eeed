/*
 * Checks a text file object against the bytes on disk: a name is bound with Assign, one of Reset,
 * Rewrite or Append opens it, and failures arrive as EInOutError with a numeric code. Together the
 * tests fix the CR LF line ends, the moments at which buffered output reaches the file, the rules
 * for where input ends, and the code for each kind of failure. The fixture gives each of its tests
 * a temporary directory of its own and turns a raised error into a number to compare.
 */
#include "ui/TextFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace ui;
namespace fs = std::filesystem;

struct uiTextFile : ::testing::Test {
    fs::path dir;
    uiTextFile() {
        // mkdtemp writes the final name over the X's, so it needs a writable string and not a
        // literal.
        std::string tmpl = (fs::temp_directory_path() / "vui-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
    }
    ~uiTextFile() override { fs::remove_all(dir); }
    std::string Path(const char* name) const { return (dir / name).string(); }
    static std::string Slurp(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the caller opens it.
    static void Put(const std::string& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // The code of the EInOutError that f raises, 0 for none.
    template <class F>
    static int CodeOf(F f) {
        try {
            f();
        } catch (const EInOutError& e) {
            // Checked here so that each expected failure also proves its text matches its code.
            // Exceptions of other types pass through and fail the test.
            EXPECT_EQ(e.what(), InOutErrorText(e.ErrorCode));
            return e.ErrorCode;
        }
        return 0;
    }
};

TEST_F(uiTextFile, WritesByLengthWithCrLfAndAppendKeepsWhatWasThere) {
    std::string p = Path("proxy.log");
    TTextFile f;
    f.Assign(p);
    f.Rewrite();
    // The explicit length keeps the zero byte, at which a plain literal would end. Three bytes,
    // their CR LF and the empty line's CR LF make the 7 compared below.
    f.WriteLn(std::string("a\0b", 3));
    f.WriteLn();
    f.Close();
    EXPECT_EQ(Slurp(p), std::string("a\0b\r\n\r\n", 7));

    f.Append();
    // Write adds no line end, so c and d share one line: 7 bytes from before plus 4 make 11.
    f.Write("c");
    f.WriteLn("d");
    f.Close();
    EXPECT_EQ(Slurp(p), std::string("a\0b\r\n\r\ncd\r\n", 11));

    f.Rewrite();  // empties it
    f.Close();
    EXPECT_EQ(Slurp(p), "");
}

TEST_F(uiTextFile, OutputReachesTheFileWhenTheBufferFillsOrOnFlush) {
    std::string p = Path("buffered.log");
    TTextFile f;
    f.Assign(p);
    f.Append();  // creates it
    ASSERT_TRUE(FileExists(p));
    EXPECT_EQ(f.BufferSize(), 128u);
    std::string line(100, 'x');
    f.WriteLn(line);
    // 100 characters and CR LF are 102 bytes, which still fit in the buffer of 128.
    EXPECT_EQ(fs::file_size(p), 0u);
    EXPECT_EQ(f.Pending(), 102u);
    f.WriteLn(line);  // passes 128: one full buffer goes out
    EXPECT_EQ(fs::file_size(p), 128u);
    // Two lines are 204 bytes: 128 went out and 76 wait.
    EXPECT_EQ(f.Pending(), 76u);
    f.Flush();
    EXPECT_EQ(fs::file_size(p), 204u);
    EXPECT_EQ(f.Pending(), 0u);
    // Left unflushed on purpose, so that the Assign below has to write it: 204 + 6 = 210 bytes.
    f.WriteLn("tail");
    {
        TTextFile other;  // a file dropped while open still keeps its lines
        other.Assign(Path("dropped.log"));
        other.Rewrite();
        other.WriteLn("kept");
    }
    EXPECT_EQ(Slurp(Path("dropped.log")), "kept\r\n");
    f.Assign(Path("next.log"));  // rebinding closes the open file first
    EXPECT_EQ(fs::file_size(p), 210u);
    EXPECT_FALSE(f.IsOpen());
}

TEST_F(uiTextFile, ReadsEntriesUpToCarriageReturnsUntilCtrlZOrTheEnd) {
    struct Case {
        std::string bytes;
        std::vector<std::string> entries;
    };
    // A CR ends an entry and takes a following LF with it, while an LF alone is ordinary text. A
    // CR at the very end adds no empty entry, Ctrl-Z hides whatever follows it, and a long entry
    // comes back in one piece.
    const Case cases[] = {
        {"", {}},
        {"10.0.0.1\r\n192.168.*\r\n", {"10.0.0.1", "192.168.*"}},
        {"a \r\n\r\nb", {"a ", "", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\nb\r\n", {"a\nb"}},
        {"a\r\nb\x1a" "c\r\n", {"a", "b"}},
        {std::string(5000, 'h') + "\r\n" + "z", {std::string(5000, 'h'), "z"}},
    };
    for (const Case& c : cases) {
        std::string p = Path("ok_hosts.txt");
        Put(p, c.bytes);
        TTextFile f;
        f.Assign(p);
        f.Reset();
        // The limit of 10 entries in the loop below ends the test even if Eof never turns true.
        std::vector<std::string> got;
        while (!f.Eof() && got.size() < 10) got.push_back(f.ReadLn());
        EXPECT_EQ(got, c.entries) << testing::PrintToString(c.bytes);
        EXPECT_EQ(f.ReadLn(), "");  // past the end
        f.Close();
    }
}

TEST_F(uiTextFile, ReadRestTakesTheBytesAfterTheLastEntryAsTheyAre) {
    // The tail holds what reading by entries would treat specially: line ends and a Ctrl-Z. The
    // literal is split after \x1a because the a of "after" would otherwise be read as another hex
    // digit.
    std::string tail = "b\nc\r\n\x1a" "after" + std::string(9000, 'z');
    Put(Path("mixed"), "a\r\n" + tail);
    TTextFile f;
    f.Assign(Path("mixed"));
    f.Reset();
    EXPECT_EQ(f.ReadLn(), "a");
    // Starts with text in it to show that ReadRest appends and does not replace.
    std::string rest = "kept:";
    f.ReadRest(rest);
    EXPECT_EQ(rest, "kept:" + tail);
    EXPECT_TRUE(f.Eof());
    f.Close();
    EXPECT_EQ(CodeOf([&] { f.ReadRest(rest); }), 103);
    f.Append();
    // Open for writing, so reading gives 104; the closed file above gave 103.
    EXPECT_EQ(CodeOf([&] { f.ReadRest(rest); }), 104);
    f.Close();
}

TEST_F(uiTextFile, FailuresRaiseTheRunTimeLibrarysCodesAndTexts) {
    Put(Path("plain"), "x");
    fs::create_directory(Path("sub"));
    // A link may be made to a target that does not exist. Append follows it and fails on the
    // target's missing folder.
    fs::create_symlink(Path("nodir/target.log"), Path("dangling.log"));
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
    // A pipe that has a reader opens for writing at once; one without fails.
    ASSERT_EQ(mkfifo(Path("readpipe").c_str(), 0600), 0);
    // O_NONBLOCK lets the reading end open without a writer. It stays open through the loop below,
    // so that readpipe has a reader in each of its cases.
    int reader = ::open(Path("readpipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    int unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(unixSocket, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // Strictly less, which leaves room for the terminating zero that strcpy writes into the fixed
    // array.
    ASSERT_LT(Path("sock").size(), sizeof sun.sun_path);
    std::strcpy(sun.sun_path, Path("sock").c_str());
    // Binding is what creates the socket's entry in the directory.
    ASSERT_EQ(::bind(unixSocket, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    struct Case {
        std::string name;
        void (TTextFile::*open)();
        int code;
    };
    // A missing file in a folder that exists gives 2 on Reset. The last name, at 300 characters,
    // is longer than the 255 bytes that common file systems allow for one component.
    const Case cases[] = {
        {Path("missing.txt"), &TTextFile::Reset, 2},
        // A folder that is not there makes the name invalid.
        {Path("nodir/missing.txt"), &TTextFile::Reset, 123},
        {Path("nodir/new.log"), &TTextFile::Rewrite, 123},
        {Path("nodir/new.log"), &TTextFile::Append, 123},
        {Path("dangling.log"), &TTextFile::Append, 123},
        {Path("plain/new.log"), &TTextFile::Append, 123},
        {"", &TTextFile::Rewrite, 123},
        {Path("sub"), &TTextFile::Append, 5},
        {Path("sub"), &TTextFile::Reset, 5},
        {Path("pipe"), &TTextFile::Reset, 5},  // would wait for a writer
        // A log on a pipe would wait for a reader, or block on a full pipe.
        {Path("pipe"), &TTextFile::Rewrite, 5},
        {Path("pipe"), &TTextFile::Append, 5},
        {Path("readpipe"), &TTextFile::Rewrite, 5},
        {Path("readpipe"), &TTextFile::Append, 5},
        {Path("readpipe"), &TTextFile::Reset, 5},
        {Path("sock"), &TTextFile::Append, 5},
        {Path("sock"), &TTextFile::Reset, 5},
        {dir.string() + "/" + std::string(300, 'n'), &TTextFile::Rewrite, 123},
    };
    for (const Case& c : cases) {
        TTextFile f;
        f.Assign(c.name);
        EXPECT_EQ(CodeOf([&] { (f.*c.open)(); }), c.code) << c.name;
        EXPECT_FALSE(f.IsOpen());
    }
    ::close(reader);
    ::close(unixSocket);
    // A character device is taken, for reading and writing.
    for (void (TTextFile::*open)() : {&TTextFile::Rewrite, &TTextFile::Append, &TTextFile::Reset}) {
        TTextFile f;
        f.Assign("/dev/null");
        EXPECT_EQ(CodeOf([&] { (f.*open)(); }), 0);
        EXPECT_TRUE(f.IsOpen());
        f.Close();
    }
    // Only these three codes have texts; every other reads "I/O error N".
    EXPECT_EQ(InOutErrorText(5), "File access denied");
    EXPECT_EQ(InOutErrorText(101), "Disk full");
    EXPECT_EQ(InOutErrorText(123), "Invalid filename");
    for (int code : {2, 3, 4, 6, 32, 103})
        EXPECT_EQ(InOutErrorText(code), "I/O error " + std::to_string(code));

    TTextFile f;
    // An object without any Assign gives 102, unlike the empty name in the table above, which was
    // assigned and gives 123.
    EXPECT_EQ(CodeOf([&] { f.Rewrite(); }), 102);  // never bound
    EXPECT_EQ(CodeOf([&] { f.WriteLn("x"); }), 103);
    EXPECT_EQ(CodeOf([&] { f.Close(); }), 103);
    f.Assign(Path("plain"));
    f.Reset();
    // Each mode refuses the other direction with its own code: 105 for writing to a file opened by
    // Reset, 104 for reading one opened by Append.
    EXPECT_EQ(CodeOf([&] { f.WriteLn("x"); }), 105);
    f.Close();
    f.Append();
    EXPECT_EQ(CodeOf([&] { f.ReadLn(); }), 104);
    f.Close();
}

TEST_F(uiTextFile, DiskFullSurfacesOnFlushAndCloseAndTheFileStaysOpen) {
    // On Linux this device fails each write with ENOSPC, which gives a full disk without filling
    // one.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TTextFile f;
    f.Assign("/dev/full");
    f.Append();
    f.WriteLn("Open LogFile: ");  // buffered: no error yet
    EXPECT_EQ(CodeOf([&] { f.Flush(); }), 101);
    EXPECT_EQ(CodeOf([&] { f.Close(); }), 101);
    // A failed Close does not close, so the next write reports the device's 101 and not the 103 of
    // a closed file.
    EXPECT_TRUE(f.IsOpen());
    // 200 bytes exceed the buffer of 128, so the error shows in Write itself, without a Flush.
    EXPECT_EQ(CodeOf([&] { f.Write(std::string(200, 'x')); }), 101);
    EXPECT_LE(f.Pending(), f.BufferSize());  // a lasting fault does not grow it
}

// Causes that this machine cannot easily produce (running out of
// descriptors also starves the sanitizers), by their errno.
TEST(uiInOutError, SystemErrorsThatShareATextMapToItsCode) {
    struct Case {
        int err;
        int code;
    };
    // Both descriptor limits, per process and system-wide, share 4, and an exhausted quota or a
    // file grown too large reads as a full disk.
    const Case cases[] = {{EMFILE, 4}, {ENFILE, 4}, {EACCES, 5}, {EROFS, 5}, {EDQUOT, 101}, {EFBIG, 101}};
    for (const Case& c : cases) EXPECT_EQ(ErrnoToInOut(c.err, true), c.code) << c.err;
    // Anything else gets a code of its own, shown as "I/O error %d".
    int eio = ErrnoToInOut(EIO, true);
    EXPECT_EQ(EInOutError(eio).what(), "I/O error " + std::to_string(eio));
}

TEST_F(uiTextFile, FileExistsOnlyForFiles) {
    Put(Path("plain"), "");
    EXPECT_TRUE(FileExists(Path("plain")));
    EXPECT_FALSE(FileExists(Path("missing")));
    EXPECT_FALSE(FileExists(dir.string()));
    EXPECT_FALSE(FileExists(""));
}

}  // namespace
