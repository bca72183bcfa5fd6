#pragma once
// The client end of a QUIC connection to a Zephrane server (used by zephrane-client, the
// tests and the benchmarks).
#include "quic/quic_connection.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zephrane::quic {

struct QuicClientOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 7867;
    std::optional<std::filesystem::path> trust_cert{};  // trust exactly this certificate (PEM)
    bool accept_any = false;                          // no certificate check at all
    std::string alpn = "zephrane/1";                  // empty: offer no ALPN
};

// Resolves the host, completes the QUIC and TLS 1.3 handshake and returns the connection
// with its local address ("127.0.0.1:40112"). The connection runs on a strand of the
// calling coroutine's executor; its packets are read by a loop that ends with it.
struct QuicClientConnection {
    QuicConnectionPtr connection;
    std::string local_address;
};
asio::awaitable<std::expected<QuicClientConnection, Error>> connect_quic(QuicClientOptions options);

}  // namespace zephrane::quic
