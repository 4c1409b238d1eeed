#pragma once
// A text file: bind a name, then create, append to or read it line by
// line. Failures raise EInOutError.
//
// Output collects in a buffer of BufferSize bytes (128 unless changed) and
// goes to the descriptor when the buffer fills, on Flush and on Close.
// Text is written by length: it may hold zero bytes.

#include "ui/InOutError.h"

#include <optional>
#include <string>
#include <string_view>

namespace ui {

class TTextFile {
public:
    TTextFile() = default;
    TTextFile(const TTextFile&) = delete;
    TTextFile& operator=(const TTextFile&) = delete;
    // Writes out what is buffered and closes; errors are lost here.
    ~TTextFile();

    // An open file is closed first, so none of its lines is lost.
    void Assign(std::string name);
    const std::string& Name() const;

    void Rewrite();  // create, or empty an existing file
    void Append();   // open for appending; created when missing
    void Reset();    // open for reading
    void Close();
    // Gives the file up: writes out what it can and closes, reporting
    // nothing, so a failed file never stays open.
    void CloseQuietly();

    bool IsOpen() const { return mode_ != Mode::Closed; }

    void Write(std::string_view text);
    // text, then carriage return and line feed.
    void WriteLn(std::string_view text = {});
    // Cheap when nothing is waiting.
    void Flush();
    size_t Pending() const { return wbuf_.size(); }
    size_t BufferSize() const { return cap_; }
    void SetBufferSize(size_t n);
    // The permissions a file created from now on gets (before the umask);
    // 0666 unless changed. A file that exists keeps its own.
    void SetCreateMode(unsigned mode) { createMode_ = mode; }

    // One entry: the text up to the next carriage return (a line feed right
    // after it is skipped) or the end of the file. Character 26 ends the
    // file. At the end the entry is empty.
    std::string ReadLn();
    bool Eof();
    // Appends the rest of the file to out, bytes as they are. After a
    // failure, what was read before it is in out.
    void ReadRest(std::string& out);

private:
    enum class Mode { Closed, Input, Output };
    void Open(int flags, Mode mode);
    bool Fill();  // false at the end of the file

    std::optional<std::string> name_;
    int fd_ = -1;
    Mode mode_ = Mode::Closed;
    size_t cap_ = 128;
    unsigned createMode_ = 0666;
    std::string wbuf_;
    std::string rbuf_;
    size_t rpos_ = 0;
};

// True for an existing file that is not a directory.
bool FileExists(const std::string& name);

}  // namespace ui
