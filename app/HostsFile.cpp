/*
 * Takes the file in whole, then cuts the text into entries, so the line rules work on a plain
 * string without a file.
 */
#include "app/HostsFile.h"

#include "ui/TextFile.h"

namespace app {

std::vector<std::string> ParseHostEntries(const std::string& content) {
    std::vector<std::string> entries;
    size_t end = content.find('\x1a');
    if (end == std::string::npos) end = content.size();
    size_t i = 0;
    while (i < end) {
        size_t stop = content.find_first_of("\r\n", i);
        // A line break beyond character 26 does not count: the last entry stops at that mark.
        if (stop == std::string::npos || stop > end) stop = end;
        // "a", CR LF, CR LF, "b" gives "a", an empty entry and "b"; a break at the very end adds
        // no entry.
        entries.push_back(content.substr(i, stop - i));
        i = stop;
        if (i < end && content[i] == '\r') {
            ++i;
            if (i < end && content[i] == '\n') ++i;
        } else if (i < end && content[i] == '\n') {
            ++i;
        }
    }
    return entries;
}

std::vector<std::string> ReadHostFile(const std::string& name) {
    ui::TTextFile f;
    f.Assign(name);
    // Outside the try, so that a failed open reaches the caller.
    f.Reset();
    std::string content;
    try {
        f.ReadRest(content);
    } catch (const ui::EInOutError&) {
        // Not reported: the entries read so far stand.
    }
    f.CloseQuietly();
    return ParseHostEntries(content);
}

}  // namespace app
