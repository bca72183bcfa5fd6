/*
 * Opens the client end of a QUIC connection. connect_quic builds the TLS client configuration,
 * resolves the host, and opens a UDP socket connected to the first resolved address on a fresh
 * strand. It then initialises the connection's Impl for that path, wraps it in a shared
 * connection, and starts receive_loop on the same strand. It flushes once to send the first flight
 * and waits for the handshake. The loop holds only a weak pointer and feeds each datagram to
 * on_packet until the socket is closed or the connection is gone.
 */
#include "quic/quic_client.h"

#include "quic/connection_impl.h"
#include "quic/tls_config.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zephrane::quic {
namespace {

// Completion token that returns the error code as a value in a tuple instead of throwing.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Feeds the connection every datagram its socket receives, until the socket is closed
// (when the connection ends) or the connection is gone.
asio::awaitable<void> receive_loop(std::weak_ptr<QuicConnection> weak, std::shared_ptr<asio::ip::udp::socket> socket) {
    // 65536 bytes covers the largest UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        asio::ip::udp::endpoint from;
        auto [ec, size] = co_await socket->async_receive_from(asio::buffer(buffer), from, use_tuple);
        // The weak pointer is locked only after a receive completes, so a waiting loop does not
        // keep the connection alive; once it is gone, the next completion ends the loop.
        auto connection = weak.lock();
        if (!connection || connection->is_closed() || ec == asio::error::operation_aborted ||
            ec == asio::error::bad_descriptor) {
            co_return;
        }
        // Other receive errors are skipped and the loop keeps reading.
        if (!ec) {
            connection->impl().on_packet({buffer.data(), size}, from);
        }
    }
}

}  // namespace

asio::awaitable<std::expected<QuicClientConnection, Error>> connect_quic(QuicClientOptions options) {
    auto executor = co_await asio::this_coro::executor;
    // IPv6 literals contain ':' and are bracketed for messages; e.g. host "::1", port 7867 gives
    // "[::1]:7867".
    const std::string where = (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host) +
                              ":" + std::to_string(options.port);
    auto tls = quic::TlsConfig::client({options.trust_cert, options.accept_any, options.alpn});
    if (!tls) {
        co_return std::unexpected(tls.error());
    }
    asio::ip::udp::resolver resolver(executor);
    auto [resolve_ec, results] =
        co_await resolver.async_resolve(options.host, std::to_string(options.port), use_tuple);
    if (resolve_ec || results.empty()) {
        co_return std::unexpected(Error("cannot resolve " + options.host + ": " +
                                        (resolve_ec ? resolve_ec.message() : std::string("no address"))));
    }
    // Only the first resolved address is tried.
    const asio::ip::udp::endpoint remote = *results.begin();
    auto strand = asio::make_strand(executor);
    auto socket = std::make_shared<asio::ip::udp::socket>(strand);
    std::error_code ec;
    socket->open(remote.protocol(), ec);
    if (!ec) {
        // Connecting a UDP socket fixes its peer, so it receives only from that address, and binds
        // a local port that local_endpoint reports below.
        socket->connect(remote, ec);
    }
    if (ec) {
        co_return std::unexpected(Error("cannot connect to " + where + ": " + ec.message()));
    }
    // The local endpoint becomes the local half of the ngtcp2 path and the reported local_address.
    const auto local = socket->local_endpoint(ec);
    auto impl = std::make_unique<QuicConnection::Impl>(strand, socket, local, remote, false);
    if (auto ready = impl->init_client(*tls, options.host); !ready) {
        co_return std::unexpected(ready.error());
    }
    auto connection = make_connection(std::move(impl));
    // Spawned before the first flush so the server's reply is already being read when it arrives.
    asio::co_spawn(strand, receive_loop(connection, socket), asio::detached);
    // Impl is only touched on its strand; after this hop, flush writes the client's Initial
    // packet.
    co_await asio::dispatch(strand, asio::use_awaitable);
    connection->impl().flush();
    auto handshake = co_await connection->handshake();
    if (!handshake) {
        // After a failed handshake the connection is usually already closed, and begin_close then
        // returns at once.
        connection->close();
        co_return std::unexpected(Error("QUIC handshake with " + where + " failed", handshake.error()));
    }
    co_return QuicClientConnection{connection, format_udp_address(local)};
}

}  // namespace zephrane::quic
