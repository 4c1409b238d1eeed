// The texts the program reads: the integer conversion against a model of
// its grammar, the port setter, and the ok_hosts.txt reader against a
// model of its line rules.
#include "FuzzInput.h"

#include "app/HostsFile.h"
#include "net/ClientSocket.h"
#include "net/Convert.h"
#include "net/Resolver.h"

#include <arpa/inet.h>
#include <optional>

namespace {

// Blanks, a sign, then decimal digits or "$" and 1 to 8 hex digits.
std::optional<int32_t> ModelTextToInt(const std::string& s) {
    size_t i = s.find_first_not_of(' ');
    if (i == std::string::npos) return std::nullopt;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    std::string body = s.substr(i);
    if (body.empty()) return std::nullopt;
    if (body[0] == '$') {
        std::string hex = body.substr(1);
        if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        uint32_t v = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        return static_cast<int32_t>(neg ? 0u - v : v);
    }
    if (body.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    size_t nz = body.find_first_not_of('0');
    std::string digits = nz == std::string::npos ? "0" : body.substr(nz);
    if (digits.size() > 10) return std::nullopt;
    int64_t v = std::stoll(digits);
    if (neg) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
    return static_cast<int32_t>(v);
}

// A carriage return ends an entry and takes a line feed after it along; a
// line feed alone ends one too; character 26 ends the file.
std::vector<std::string> ModelHostEntries(const std::string& content) {
    std::string t = content.substr(0, content.find('\x1a'));
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\r' || t[i] == '\n') {
            out.push_back(cur);
            cur.clear();
            if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
        } else {
            cur += t[i];
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static net::EventLoop loop;
    static net::TCustomClientSocket comp(loop);
    const std::string text(reinterpret_cast<const char*>(data), size);

    VFUZZ_CHECK(net::TextToInt(text) == ModelTextToInt(text));

    comp.SetAddress("127.0.0.1");
    comp.SetPort(text);
    const std::string port = text.substr(0, 255);
    VFUZZ_CHECK(comp.Port() == port);
    auto v = net::TextToInt(port);
    int expected = v && *v != -1 ? static_cast<int>(static_cast<uint32_t>(*v) & 0xffff) : net::ServicePort(port, "tcp");
    VFUZZ_CHECK(comp.PortNumber() == expected);
    // Where the socket would go is where the text says.
    VFUZZ_CHECK(ntohs(comp.Resolve().sin_port) == expected);

    VFUZZ_CHECK(app::ParseHostEntries(text) == ModelHostEntries(text));
    return 0;
}
