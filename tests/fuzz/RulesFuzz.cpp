// The rules file: any text either names its line in the error or gives
// rules whose printed form parses to the same print; and for a request
// made of the same bytes, the indexed decision is the scan's.
#include "FuzzInput.h"

#include "proxy/route/Rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vfuzz::Input in(data, size);
    const std::string host = in.Bytes(40);
    uint8_t a[16];
    for (auto& b : a) b = in.Byte();
    const uint8_t choice = in.Byte();
    const uint16_t port = static_cast<uint16_t>(in.Byte() << 8 | in.Byte());
    const std::string user = in.Bytes(8);
    const std::string text = in.Rest();
    try {
        const route::TRules rules = route::TRules::Parse(text, "fuzz", "/nonexistent");
        const std::string printed = rules.Describe();
        VFUZZ_CHECK(route::TRules::Parse(printed, "again").Describe() == printed);
        net::TIpAddress address, client;
        address.family = choice & 1 ? AF_INET6 : AF_INET;
        std::copy(a, a + 16, address.bytes.begin());
        client.bytes = {127, 0, 0, static_cast<uint8_t>(choice)};
        route::TRequest q;
        if (choice & 2) q.address = &address;
        else q.host = host;
        q.port = port;
        q.client = choice & 4 ? &client : nullptr;
        q.user = user;
        VFUZZ_CHECK(rules.Decide(q) == rules.DecideWithoutIndex(q));
    } catch (const route::ERules& e) {
        VFUZZ_CHECK(std::string(e.what()).rfind("fuzz, line ", 0) == 0);
    }
    return 0;
}
