#include "app/Switches.h"

#include <cctype>
#include <cstring>

namespace app {

bool HasSwitch(const std::string& word, const char* sw) {
    size_t n = std::strlen(sw);
    if (word.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(word[i])) != sw[i]) return false;
    return true;
}

bool AnySwitch(const std::vector<std::string>& words, const char* sw) {
    for (const auto& w : words)
        if (HasSwitch(w, sw)) return true;
    return false;
}

}  // namespace app
