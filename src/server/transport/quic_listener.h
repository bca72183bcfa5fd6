#pragma once
// The QUIC listener: one UDP socket, at most MAX_SESSIONS connections at a time (a limit of
// its own, beside the TCP listener's), each admitted connection run as a task of its own:
// TLS 1.3 handshake with ALPN "zephrane/1", the client's first bidirectional stream as the
// control stream, then handle_session with the connection handle for the media paths.
#include "common/error.h"
#include "quic/quic_endpoint.h"
#include "server/transport/connection_policy.h"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zephrane::server {

// Runs the receive loop inside the calling coroutine. Returns with an error when the
// certificate or TLS set-up fails, the bind text is not a numeric socket address ("invalid
// QUIC bind address localhost:7867"), or the socket cannot be bound ("failed to bind
// QUIC/UDP 127.0.0.1:7867").
asio::awaitable<std::expected<void, Error>> run_quic_listener(std::string bind, std::uint16_t port,
                                                              std::optional<std::filesystem::path> cert,
                                                              std::optional<std::filesystem::path> key,
                                                              ConnectionPolicy policy);

// The TLS 1.3 configuration of the server's QUIC connections: the certificate of the TLS
// acceptor, loaded or generated the same way.
std::expected<quic::QuicServerConfig, Error> build_quic_server_config(std::optional<std::filesystem::path> cert,
                                                                      std::optional<std::filesystem::path> key);

// The numeric socket address the listener binds (no name resolution), or the error.
std::expected<asio::ip::udp::endpoint, Error> parse_quic_bind_address(const std::string& bind, std::uint16_t port);

}  // namespace zephrane::server
