/*
 * Copies the arguments after argv[0], stopping at argc or a null entry.
 */
#include "ui/CommandLine.h"

namespace ui {

std::vector<std::string> ParamList(int argc, const char* const* argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc && argv && argv[i]; ++i) out.emplace_back(argv[i]);
    return out;
}

}  // namespace ui
