// -HELP, the manual page and the README list the same switches, so a switch
// added to one is added to all three.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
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

// The switch names (the capital letters after the dash) of every line that
// matches `line`, whose first group is the name; with `after`, only lines
// right after a line equal to it.
std::set<std::string> Names(const std::vector<std::string>& lines, const std::regex& line,
                            const std::string& after = "") {
    std::set<std::string> names;
    std::smatch m;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!after.empty() && (i == 0 || lines[i - 1] != after)) continue;
        if (!std::regex_search(lines[i], m, line)) continue;
        std::string name = "-";
        name += m.str(1);
        names.insert(name);
    }
    return names;
}

std::set<std::string> HelpSwitches() {
    auto r = e2e::RunTool({VANTRELO_EXE, "-HELP"}, "", 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return Names(lines, std::regex(R"(^\s+-([A-Z]+))"));
}

std::set<std::string> ManualSwitches() {
    auto page = ReadFile(VANTRELO_SOURCE_DIR "/dist/vantrelo.1.in");
    // Each switch is a tagged paragraph whose tag is the switch in bold.
    return Names(Section(page, ".SH SWITCHES", ".SH"), std::regex(R"(^\.BI? \\-([A-Z]+))"), ".TP");
}

std::set<std::string> ReadmeSwitches() {
    auto readme = ReadFile(VANTRELO_SOURCE_DIR "/README.md");
    return Names(Section(readme, "## Switches", "## "), std::regex(R"(^\| `-([A-Z]+))"));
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
