/*
 * Checks how a bind text and a port become TCP endpoints, and how peers print in logs. The resolve
 * helper runs the resolve_bind_addresses coroutine to completion on its own io_context and hands
 * back its expected result, so each test reads it synchronously. Numeric addresses, including
 * bracketed or bare IPv6 literals, are expected to give exactly one endpoint. Host names go
 * through the resolver and may give several, while format_peer puts IPv6 addresses in brackets.
 */
#include "server/transport/tcp_listener.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace zephrane::server {
namespace {

// A fresh io_context per call holds only this coroutine, so run returns once it finishes.
// future.get then yields its result, or rethrows an exception the coroutine let escape.
std::expected<std::vector<asio::ip::tcp::endpoint>, Error> resolve(const std::string& bind, std::uint16_t port) {
    asio::io_context io;
    auto future = asio::co_spawn(io, resolve_bind_addresses(bind, port), asio::use_future);
    io.run();
    return future.get();
}

TEST(BindAddress, NumericAddressesAndBareIpv6LiteralsResolveToThemselves) {
    struct Case {
        std::string bind;
        std::string expected;
    };
    // "[::1]" and "::1" are both accepted, and both print bracketed; "::" prints as "[::]".
    for (const auto& c : std::vector<Case>{{"127.0.0.1", "127.0.0.1:7867"},
                                           {"0.0.0.0", "0.0.0.0:7867"},
                                           {"::1", "[::1]:7867"},
                                           {"[::1]", "[::1]:7867"},
                                           {"::", "[::]:7867"}}) {
        auto endpoints = resolve(c.bind, 7867);
        ASSERT_TRUE(endpoints) << c.bind << ": " << endpoints.error().message();
        ASSERT_EQ(endpoints->size(), 1u) << c.bind;
        EXPECT_EQ(format_peer(endpoints->front()), c.expected) << c.bind;
    }
}

TEST(BindAddress, HostNamesGoThroughTheResolver) {
    auto endpoints = resolve("localhost", 7000);
    ASSERT_TRUE(endpoints) << endpoints.error().message();
    ASSERT_FALSE(endpoints->empty());
    for (const auto& e : *endpoints) {
        // localhost may resolve to both an IPv4 and an IPv6 endpoint, so every entry is checked
        // for loopback and the requested port rather than a single expected text.
        EXPECT_TRUE(e.address().is_loopback()) << format_peer(e);
        EXPECT_EQ(e.port(), 7000);
    }
    // The .invalid top-level domain is reserved and never resolves, so the result must hold an
    // error instead of an empty endpoint list.
    EXPECT_FALSE(resolve("no-such-host.invalid", 7000));
}

TEST(BindAddress, PeersPrintAsAddressColonPortWithIpv6InBrackets) {
    EXPECT_EQ(format_peer({asio::ip::make_address("10.1.2.3"), 5}), "10.1.2.3:5");
    EXPECT_EQ(format_peer({asio::ip::make_address("fe80::1"), 40000}), "[fe80::1]:40000");
}

}  // namespace
}  // namespace zephrane::server
