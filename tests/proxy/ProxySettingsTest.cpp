// The run's settings and the server component: every field the value
// names reaches a component, and comes back from it, so the main loop's
// server and a worker's take the same run.
#include "proxy/service/ProxySettings.h"

#include <gtest/gtest.h>

namespace {

TEST(ProxySettings, EveryServerFieldGoesToTheComponentAndBack) {
    net::EventLoop loop;
    const proxy::TServerSettings defaults;
    proxy::TServerSettings s;
    s.maxConnections = 7;
    s.queueLength = 3;
    s.readBufferSize = 4096;
    s.writeBufferSize = 8192;
    s.recordSize = 9;
    s.restrictedHosts = {"127.0.0.2", "127.0.0.3"};
    s.restriction = net::hrAccept;
    s.reverseDns = true;  // each field away from its default

    buffsock::TBinaryServer server{loop};
    proxy::ApplyServer(s, server);
    EXPECT_EQ(proxy::ServerSettingsOf(server), s);

    // The defaults a window starts from are the value's own.
    buffsock::TBinaryServer fresh{loop};
    proxy::ApplyServer(defaults, fresh);
    EXPECT_EQ(proxy::ServerSettingsOf(fresh), defaults);
}

}  // namespace
