#include "app/Switches.h"

#include "net/Address.h"
#include "net/Convert.h"
#include "proxy/ProxyHeader.h"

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

std::string UsageError(const std::vector<std::string>& words, bool withDialog) {
    for (const auto& w : words) {
        // Without a dialog to ask, the box would be ticked and then given
        // up in silence: no log, and nothing said of it.
        if (!withDialog && HasSwitch(w, "-LOG") && w.size() == 4) return "Error: -LOG needs a file name, as in -LOGproxy.log";
        if (HasSwitch(w, "-ADDR")) {
            std::string value = w.substr(5);
            auto a = net::ParseListenAddress(value);
            if (!a)
                return "Error: -ADDR needs an IPv4 or IPv6 address, such as 127.0.0.1 or ::1, not \"" + value + "\"";
        }
        if (HasSwitch(w, "-AUTH") && w.size() == 5)
            return "Error: -AUTH needs the name of the login file, as -AUTH/etc/vantrelo/users";
        // Logins are SOCKS5's: alone, -AUTH would refuse every client.
        if (HasSwitch(w, "-AUTH") && !AnySwitch(words, "-SOCKS5")) return "Error: -AUTH needs -SOCKS5";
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
    }
    return {};
}

}  // namespace app
