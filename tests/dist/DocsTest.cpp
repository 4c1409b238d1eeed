// -HELP, the manual page and the README list the same switches, so a switch
// added to one is added to all three.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The lines from the one starting with `from` up to the next starting with
// `to` (or the end).
std::vector<std::string> Section(const std::string& text, const std::string& from, const std::string& to) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (inside && line.rfind(to, 0) == 0) break;
        if (inside) lines.push_back(line);
        if (line.rfind(from, 0) == 0) inside = true;
    }
    return lines;
}

// The switch at `pos` of the line: the dash and the capital letters after
// it, or nothing.
std::string SwitchAt(const std::string& line, size_t pos) {
    if (pos >= line.size() || line[pos] != '-') return {};
    size_t end = pos + 1;
    while (end < line.size() && line[end] >= 'A' && line[end] <= 'Z') ++end;
    return end > pos + 1 ? line.substr(pos, end - pos) : std::string();
}

std::set<std::string> HelpSwitches() {
    auto r = e2e::RunTool({VANTRELO_EXE, "-HELP"}, "", 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    // Indented lines that start with a switch.
    std::set<std::string> names;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        size_t pos = l.find_first_not_of(' ');
        if (pos > 0 && pos != std::string::npos && !SwitchAt(l, pos).empty()) names.insert(SwitchAt(l, pos));
    }
    return names;
}

std::set<std::string> ManualSwitches() {
    auto page = ReadFile(VANTRELO_SOURCE_DIR "/dist/vantrelo.1.in");
    // Each switch is a tagged paragraph whose tag is the switch in bold.
    std::set<std::string> names;
    auto lines = Section(page, ".SH SWITCHES", ".SH");
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i - 1] != ".TP") continue;
        for (const char* tag : {".B \\", ".BI \\"}) {
            std::string t = tag;
            if (lines[i].rfind(t, 0) == 0 && !SwitchAt(lines[i], t.size()).empty())
                names.insert(SwitchAt(lines[i], t.size()));
        }
    }
    return names;
}

std::set<std::string> ReadmeSwitches() {
    auto readme = ReadFile(VANTRELO_SOURCE_DIR "/README.md");
    // Table rows whose first cell is a switch.
    std::set<std::string> names;
    for (const auto& l : Section(readme, "## Switches", "## "))
        if (l.rfind("| `", 0) == 0 && !SwitchAt(l, 3).empty()) names.insert(SwitchAt(l, 3));
    return names;
}

TEST(Docs, HelpManualPageAndReadmeListTheSameSwitches) {
    const std::map<std::string, std::set<std::string>> lists = {
        {"-HELP (app/main.cpp)", HelpSwitches()},
        {"the manual page (dist/vantrelo.1.in, section SWITCHES)", ManualSwitches()},
        {"the README (README.md, section Switches)", ReadmeSwitches()},
    };
    std::set<std::string> all;
    for (const auto& [where, names] : lists) {
        EXPECT_GE(names.size(), 10u) << "too few switches found in " << where << ": has its layout changed?";
        all.insert(names.begin(), names.end());
    }
    for (const auto& sw : all) {
        std::string has, lacks;
        for (const auto& [where, names] : lists) (names.count(sw) ? has : lacks) += "\n  " + where;
        EXPECT_TRUE(lacks.empty()) << sw << " is listed in:" << has << "\nbut missing from:" << lacks;
    }
}

}  // namespace

namespace {

// The lines between the first line that is `open` after the line that
// starts with `after`, and the next line that is `close`.
std::string BlockAfter(const std::string& text, const std::string& after, const std::string& open,
                       const std::string& close) {
    std::istringstream in(text);
    std::string out;
    int stage = 0;
    for (std::string line; std::getline(in, line);) {
        if (stage == 0 && line.rfind(after, 0) == 0) stage = 1;
        else if (stage == 1 && line == open) stage = 2;
        else if (stage == 2 && line == close) break;
        else if (stage == 2) out += line + "\n";
    }
    return out;
}

TEST(Docs, ReadmeAndManualPageShowTheShippedRulesFileAsItIs) {
    const std::string example = ReadFile(VANTRELO_SOURCE_DIR "/dist/examples/rules");
    ASSERT_GT(example.size(), 100u);
    EXPECT_EQ(BlockAfter(ReadFile(VANTRELO_SOURCE_DIR "/README.md"), "## Routes and upstreams", "```", "```"), example);
    std::string man = BlockAfter(ReadFile(VANTRELO_SOURCE_DIR "/dist/vantrelo.1.in"), ".SH ROUTES AND UPSTREAMS", ".nf",
                                 ".fi");
    // The page writes a backslash as two.
    for (size_t at = man.find("\\\\"); at != std::string::npos; at = man.find("\\\\", at + 1)) man.erase(at, 1);
    EXPECT_EQ(man, example);
}

}  // namespace
