#pragma once
// The TCP listener: binds the server's port, admits at most MAX_SESSIONS connections at a
// time and runs each admitted one (TLS handshake when TLS is in force, then handle_session)
// as a task of its own.
#include "common/error.h"
#include "server/transport/connection_policy.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrane::server {

// Runs the accept loop inside the calling coroutine. Returns only with an error: the bind
// text does not resolve ("could not resolve to any address", or the resolver's error), no
// resolved address can be bound (the last bind error), or accepting failed. bind is a host
// name, an IPv4 or IPv6 address (::1 and [::1] alike); tls is null for plain TCP.
asio::awaitable<std::expected<void, Error>> run_tcp_listener(std::string bind, std::uint16_t port,
                                                             std::shared_ptr<asio::ssl::context> tls,
                                                             ConnectionPolicy policy);

// The addresses the listener tries, in order: a numeric socket address ("127.0.0.1:7867",
// "[::1]:7867") directly, anything else split at its last ':' into host and port and looked
// up through the system resolver.
asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, Error>> resolve_bind_addresses(std::string bind,
                                                                                                  std::uint16_t port);

// A numeric socket address, "a.b.c.d:port" or "[v6]:port"; nullopt for anything else
// (host names, a bare IPv6 address).
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// "1.2.3.4:5" or "[::1]:5".
std::string format_peer(const asio::ip::tcp::endpoint& peer);

}  // namespace zephrane::server
