#include "app/Switches.h"

#include "net/Address.h"
#include "net/AddressBlocks.h"
#include "net/Convert.h"
#include "proxy/service/MetricsServer.h"
#include "proxy/intake/ProxyHeader.h"

#include <cctype>
#include <cstring>

namespace app {

const char* const kKnownSwitches[] = {
    "-P", "-GO", "-RH", "-TRAY", "-MIN", "-RES",
    "-LOG", "-LIMSEND", "-LIMRECV", "-COPY", "-SOCKS4A", "-SOCKS5", "-AUTH", "-ADDR", "-NOGUI",
    "-HELP", "-VERSION", "-HASH",
    "-REQTIMEOUT", "-DENY", "-THREADS", "-MAXCONN", "-PROXYPROTO", "-GRAPH", "-METRICS", "-HTTP", "-UDP", "-BIND",
    "-WAITBIND", "-IDLETIMEOUT", "-RULES", "-OUTADDR", "-CONTROL", "-ACCESSLOG", "-API",
};
// Counted here because the header declares the array without a size, so sizeof cannot be used on
// it elsewhere.
const size_t kKnownSwitchCount = sizeof kKnownSwitches / sizeof kKnownSwitches[0];

namespace {

// Typed as other programs take them: whole words, in this case only.
constexpr const char* kHelpWords[] = {"--help", "-h"};
constexpr const char* kVersionWords[] = {"--version"};

// N is deduced from the array, so a list can grow without a count to keep. The comparison is
// exact: -h matches, -H does not.
template <size_t N>
bool IsOneOf(const std::string& w, const char* const (&list)[N]) {
    for (const char* x : list)
        if (w == x) return true;
    return false;
}

// The double-dash words need the second lookup: their second character is a dash, which no switch
// in the table has there.
bool Known(const std::string& w) {
    for (size_t i = 0; i < kKnownSwitchCount; ++i)
        if (HasSwitch(w, kKnownSwitches[i])) return true;
    return IsOneOf(w, kHelpWords) || IsOneOf(w, kVersionWords);
}

}  // namespace

std::vector<std::string> UnknownWords(const std::vector<std::string>& words) {
    std::vector<std::string> unknown;
    for (size_t i = 0; i < words.size(); ++i) {
        if (Known(words[i])) continue;
        // FormCreate takes the word after -RH as the upstream's port.
        if (i > 0 && HasSwitch(words[i - 1], "-RH")) continue;
        unknown.push_back(words[i]);
    }
    return unknown;
}

bool WantsHelp(const std::vector<std::string>& words) {
    for (const auto& w : words)
        if (IsOneOf(w, kHelpWords) || HasSwitch(w, "-HELP")) return true;
    return false;
}

bool WantsVersion(const std::vector<std::string>& words) {
    for (const auto& w : words)
        if (IsOneOf(w, kVersionWords) || HasSwitch(w, "-VERSION")) return true;
    return false;
}

// The switch must be given in upper case. With -limsend500 and -LIMSEND the first 8 characters
// match and 500 is left as the value. The length test keeps the index inside the word, and the
// cast is needed because toupper is undefined for negative char values.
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

std::string UsageError(const std::vector<std::string>& words, bool withDialog) {
    for (const auto& w : words) {
        // Without a dialog to ask, the box would be ticked and then given
        // up in silence: no log, and nothing said of it.
        if (!withDialog && HasSwitch(w, "-LOG") && w.size() == 4) return "Error: -LOG needs a file name, as in -LOGproxy.log";
        if (HasSwitch(w, "-ACCESSLOG") && w.size() == 10)
            return "Error: -ACCESSLOG needs a file name, as in -ACCESSLOGaccess.log, or - for standard error";
        if (HasSwitch(w, "-ADDR")) {
            std::string value = w.substr(5);
            auto a = net::ParseListenAddress(value);
            if (!a)
                return "Error: -ADDR needs an IPv4 or IPv6 address, such as 127.0.0.1 or ::1, not \"" + value + "\"";
        }
        if (HasSwitch(w, "-METRICS")) {
            std::string value = w.substr(8), address, port;
            if (!proxy::SplitHostPort(value, address, port) || !net::ParseListenAddress(address))
                return "Error: -METRICS needs an address and a port, such as 127.0.0.1:9464 or [::1]:9464, not \"" +
                       value + "\"";
        }
        if (HasSwitch(w, "-DENY") && !net::TAddressBlocks::Parse(w.substr(5)))
            return "Error: -DENY needs addresses and blocks separated by commas, such as 10.0.0.0/8,::1, not \"" +
                   w.substr(5) + "\"";
        if (HasSwitch(w, "-RULES") && w.size() == 6)
            return "Error: -RULES needs the name of the rules file, as -RULES/etc/vantrelo/rules";
        if (HasSwitch(w, "-OUTADDR") && w.substr(8) != "same" && !net::ParseIpLiteral(w.substr(8)))
            return "Error: -OUTADDR needs an IPv4 or IPv6 address, or same, not \"" + w.substr(8) + "\"";
        if (HasSwitch(w, "-AUTH") && w.size() == 5)
            return "Error: -AUTH needs the name of the login file, as -AUTH/etc/vantrelo/users";
        // Logins are SOCKS5's and HTTP's: alone, -AUTH would refuse every client.
        if (HasSwitch(w, "-AUTH") && !AnySwitch(words, "-SOCKS5") && !AnySwitch(words, "-HTTP"))
            return "Error: -AUTH needs -SOCKS5";
        // Only SOCKS5 has UDP ASSOCIATE.
        if (HasSwitch(w, "-UDP") && !AnySwitch(words, "-SOCKS5")) return "Error: -UDP needs -SOCKS5";
        if (HasSwitch(w, "-THREADS")) {
            auto n = net::TextToInt(w.substr(8));
            if (!n || *n < 0)
                return "Error: -THREADS needs a number of worker threads, 0 (one per processor) or more, not \"" +
                       w.substr(8) + "\"";
        }
        if (HasSwitch(w, "-PROXYPROTO")) {
            proxy::TTrustedNets nets;
            if (!nets.Parse(w.substr(11)))
                return "Error: -PROXYPROTO needs addresses or CIDR blocks, comma-separated, such as "
                       "127.0.0.1,10.0.0.0/8, not \"" + w.substr(11) + "\"";
        }
        if (HasSwitch(w, "-MAXCONN")) {
            auto n = net::TextToInt(w.substr(8));
            if (!n || *n < 1) return "Error: -MAXCONN needs a number of connections, 1 or more, not \"" + w.substr(8) + "\"";
        }
        for (const char* sw : {"-LIMSEND", "-LIMRECV"}) {
            if (!HasSwitch(w, sw)) continue;
            std::string value = w.substr(std::strlen(sw));
            auto kpm = net::TextToInt(value);
            // An unreadable value would tick a box that cannot be unticked,
            // and a negative one stops the direction outright.
            if (!kpm || *kpm < 0)
                return std::string("Error: ") + sw + " needs a whole number of kilobytes per minute, 0 or more, not \"" +
                       value + "\"";
        }
        if (HasSwitch(w, "-REQTIMEOUT")) {
            std::string value = w.substr(11);
            auto seconds = net::TextToInt(value);
            if (!seconds || *seconds < 0)
                return "Error: -REQTIMEOUT needs a whole number of seconds, 0 or more, not \"" + value + "\"";
        }
        if (HasSwitch(w, "-WAITBIND")) {
            std::string value = w.substr(9);
            auto seconds = net::TextToInt(value);
            if (!seconds || *seconds < 1)
                return "Error: -WAITBIND needs a whole number of seconds, 1 or more, not \"" + value + "\"";
        }
        if (HasSwitch(w, "-IDLETIMEOUT")) {
            std::string value = w.substr(12);
            auto seconds = net::TextToInt(value);
            if (!seconds || *seconds < 0)
                return "Error: -IDLETIMEOUT needs a whole number of seconds, 0 or more, not \"" + value + "\"";
        }
    }
    return {};
}

}  // namespace app
