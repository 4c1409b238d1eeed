// The host-list rule with arbitrary entries, addresses and host names, and
// the server's IsHostListed on the same list. No name is ever looked up:
// the server is asked only where the rule needs no name, or where the
// address is no address (nothing to look up).
#include "FuzzInput.h"

#include "net/EventLoop.h"
#include "net/ServerSocket.h"

#include <algorithm>
#include <arpa/inet.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static net::EventLoop loop;
    static net::TCustomBasicServerSocket server(loop);
    vfuzz::Input in(data, size);
    std::vector<std::string> entries(in.Byte() % 8);
    for (auto& e : entries) e = in.Bytes(32);
    const std::string address = in.Bytes(32);
    const std::string name = in.Bytes(32);
    const std::string extra = in.Bytes(32);

    int asked = 0;
    auto nameOf = [&] {
        ++asked;
        return name;
    };
    bool listed = net::HostListed(entries, address, nameOf);
    int askedFirst = asked;
    VFUZZ_CHECK(net::HostListed(entries, address, nameOf) == listed);
    // An entry that is the address itself admits it.
    if (!address.empty() && std::find(entries.begin(), entries.end(), address) != entries.end()) VFUZZ_CHECK(listed);
    // One more entry never takes an admission away.
    auto more = entries;
    more.push_back(extra);
    if (listed) VFUZZ_CHECK(net::HostListed(more, address, nameOf));
    // Without a name the answer is that of an empty name.
    bool nameless = net::HostListed(entries, address, [] { return std::string(); });
    if (askedFirst == 0) VFUZZ_CHECK(nameless == listed);

    in_addr a{};
    bool lookupable = inet_aton(address.c_str(), &a) != 0 && a.s_addr != 0;
    if (askedFirst == 0 || !lookupable) {
        server.RestrictedHosts = entries;
        VFUZZ_CHECK(server.IsHostListed(address) == nameless);
    }
    return 0;
}
