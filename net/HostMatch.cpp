// Matching a client against the permitted-host entries.
#include "net/ServerSocket.h"

#include "net/Convert.h"

namespace net {

namespace {

std::string StripDots(const std::string& t) {
    size_t b = t.find_first_not_of('.');
    if (b == std::string::npos) return {};
    size_t e = t.find_last_not_of('.');
    return t.substr(b, e - b + 1);
}

// Splits off the text up to and including the first "."; both parts lose
// their leading and trailing dots.
std::string SplitOff(std::string& t) {
    size_t p = t.find('.');
    std::string head = p == std::string::npos ? t : t.substr(0, p + 1);
    std::string rest = p == std::string::npos ? std::string() : t.substr(p + 1);
    t = StripDots(rest);
    return StripDots(head);
}

bool Compare(std::string pattern, std::string subject, bool* numeric) {
    bool match = true;
    while ((!numeric || *numeric) && pattern != subject && !pattern.empty() && !subject.empty()) {
        std::string p = SplitOff(pattern);
        std::string s = SplitOff(subject);
        if (numeric) {
            auto v = TextToInt(p);
            *numeric = p == "*" || (v && *v >= 0);
        }
        if (p != s && p != "*") match = false;
    }
    return match;
}

}  // namespace

bool HostListed(const std::vector<std::string>& entries, const std::string& address,
                const std::function<std::string()>& nameOf) {
    for (const std::string& e : entries) {
        if (e.empty()) continue;
        bool numeric = true;
        bool match = Compare(e, address, &numeric);
        if (numeric) {
            if (match) return true;
            continue;
        }
        std::string name = nameOf();
        if (name.empty()) continue;  // no name: no match for a name entry
        if (Compare(e, name, nullptr)) return true;
    }
    return false;
}

}  // namespace net
