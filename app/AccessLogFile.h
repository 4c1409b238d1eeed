#pragma once
// -ACCESSLOG's file: lines gathered over a pass of the main loop and
// written together, to a file or to standard error ("-").

#include <string>

namespace app {

class TAccessLogFile {
public:
    TAccessLogFile() = default;
    TAccessLogFile(const TAccessLogFile&) = delete;
    TAccessLogFile& operator=(const TAccessLogFile&) = delete;
    ~TAccessLogFile();

    // Raises the system's text when the file cannot be opened.
    void Open(const std::string& name);
    bool IsOpen() const { return fd_ >= 0; }
    const std::string& Name() const { return name_; }
    // SIGHUP: the name is opened again (a rotation moved the file away);
    // when that fails the lines go on in the file open before, and this
    // raises.
    void Reopen();
    void Add(const std::string& lines) { pending_ += lines; }
    bool Pending() const { return !pending_.empty(); }
    // Writes what is pending; raises the system's text on a failure (what
    // failed is dropped, so one bad moment does not grow the backlog).
    void Flush();

private:
    std::string name_;
    int fd_ = -1;
    bool owned_ = false;  // false for standard error
    std::string pending_;
};

}  // namespace app
