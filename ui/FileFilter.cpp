/*
 * Splits the filter at bars into description and pattern pairs, then each pattern list at
 * semicolons.
 */
#include "ui/FileFilter.h"

namespace ui {

namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        // For the last piece at is npos, and substr clamps the huge count to the end. "a||b" gives
        // "a", "" and "b".
        out.push_back(s.substr(start, at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

}  // namespace

std::vector<TFilterItem> ParseFilter(const std::string& filter) {
    std::vector<TFilterItem> items;
    if (filter.empty()) return items;
    std::vector<std::string> parts = Split(filter, '|');
    // A description without its patterns at the end is ignored.
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        TFilterItem item{parts[i], {}};
        for (std::string& p : Split(parts[i + 1], ';')) {
            // Drops the empty piece that "*.log;" leaves.
            if (p.empty()) continue;
            item.Patterns.push_back(p == "*.*" ? "*" : std::move(p));
        }
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace ui
