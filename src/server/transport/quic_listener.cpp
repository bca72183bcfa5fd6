/*
 * Serves the protocol over QUIC. run_quic_listener builds the QUIC TLS config from the same
 * certificate pair as TCP and binds a UDP endpoint whose admission semaphore allows MAX_SESSIONS
 * connections at once. It then spawns one detached connection_task for each accepted connection,
 * on that connection's executor. Each task completes the QUIC handshake and takes the first
 * bidirectional stream the client opens as its control stream. It hands that stream, together with
 * the connection, to handle_session. An error in one connection is logged and ends only that
 * connection; the listener returns when accept yields nothing.
 */
#include "server/transport/quic_listener.h"

#include "common/admission.h"
#include "common/log.h"
#include "quic/quic_stream.h"
#include "server/tls/certificate.h"
#include "server/transport/handshake.h"
#include "server/transport/tcp_listener.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zephrane::server {
namespace {

auto quic_log() { return logger("zephrane_server::quic"); }

asio::awaitable<std::expected<void, Error>> handle_quic_connection(quic::QuicConnectionPtr connection,
                                                                   ConnectionPolicy policy) {
    auto handshake = co_await connection->handshake();
    if (!handshake) {
        co_return std::unexpected(Error("QUIC handshake failed", handshake.error()));
    }
    quic_log()->info("QUIC handshake complete for {}", connection->remote_address());
    // The client must open this stream itself; the whole greeting, authentication and
    // session-control exchange runs over it.
    auto control = co_await connection->accept_bidi_stream();
    if (!control) {
        co_return std::unexpected(Error("client did not open a bidirectional stream"));
    }
    auto stream = std::make_unique<quic::QuicStream>(connection, *control);
    auto session = handle_session(std::move(stream), std::move(policy), connection);
    co_return co_await std::move(session);
}

// One admitted connection. The permit is held until the coroutine frame goes.
asio::awaitable<void> connection_task(quic::QuicConnectionPtr connection, std::string peer, ConnectionPolicy policy,
                                      AdmissionPermit permit) {
    (void)permit;
    // Catches exceptions thrown during the handshake or the session, so they are logged with the
    // peer's address instead of leaving the detached task.
    try {
        // The awaitable is named before co_await, so no temporary is created inside the co_await
        // expression.
        auto handled = handle_quic_connection(connection, std::move(policy));
        auto result = co_await std::move(handled);
        if (!result) {
            quic_log()->error("QUIC session error for {}: {}", peer, result.error().message());
        }
    } catch (const std::exception& e) {
        // Nothing a peer sends may take the server down with it.
        quic_log()->error("QUIC session error for {}: {}", peer, e.what());
    }
    // Reached on every outcome, whether success, error or caught exception, so each admitted
    // connection is closed before the frame and its permit go.
    connection->close();
}

}  // namespace

std::expected<asio::ip::udp::endpoint, Error> parse_quic_bind_address(const std::string& bind, std::uint16_t port) {
    const std::string text = bind + ":" + std::to_string(port);
    auto parsed = parse_socket_address(text);
    if (!parsed) {
        return std::unexpected(Error("invalid QUIC bind address " + text));
    }
    // Only the address and port of the parsed socket address carry over into the UDP endpoint.
    return asio::ip::udp::endpoint(parsed->address(), parsed->port());
}

std::expected<quic::QuicServerConfig, Error> build_quic_server_config(std::optional<std::filesystem::path> cert,
                                                                      std::optional<std::filesystem::path> key) {
    // Uses the same paths, defaults and generation on a missing file as the TCP acceptor; only the
    // chain and key reach the QUIC config, not the key format.
    auto pair = load_or_generate_cert(std::move(cert), std::move(key));
    if (!pair) {
        return std::unexpected(pair.error());
    }
    return quic::quic_server_config(pair->chain, pair->key);
}

asio::awaitable<std::expected<void, Error>> run_quic_listener(std::string bind, std::uint16_t port,
                                                              std::optional<std::filesystem::path> cert,
                                                              std::optional<std::filesystem::path> key,
                                                              ConnectionPolicy policy) {
    auto log = quic_log();
    // The endpoint is bound to the executor this coroutine runs on.
    auto executor = co_await asio::this_coro::executor;

    auto config = build_quic_server_config(std::move(cert), std::move(key));
    if (!config) {
        co_return std::unexpected(config.error());
    }
    auto address = parse_quic_bind_address(bind, port);
    if (!address) {
        co_return std::unexpected(address.error());
    }
    auto endpoint =
        quic::QuicEndpoint::bind(executor, *address, std::move(*config), AdmissionSemaphore::create(MAX_SESSIONS));
    if (!endpoint) {
        co_return std::unexpected(endpoint.error());
    }
    log->info("Listening on {} (QUIC/UDP, max {} sessions)", quic::format_udp_address((*endpoint)->local_endpoint()),
              MAX_SESSIONS);
    for (;;) {
        auto incoming = co_await (*endpoint)->accept();
        // An empty accept ends the loop, and the listener reports success without an error.
        if (!incoming) {
            co_return std::expected<void, Error>{};
        }
        log->info("QUIC connection attempt from {} ({} active)", incoming->peer,
                  incoming->permit.active_at_admission());
        // The task gets its own shared reference to the connection, independent of incoming, which
        // the next accept replaces.
        auto connection = incoming->connection;
        // Detached, so the listener never waits on a connection; the task owns the permit, and the
        // slot frees only when the task finishes.
        asio::co_spawn(connection->get_executor(),
                       connection_task(connection, std::move(incoming->peer), policy, std::move(incoming->permit)),
                       asio::detached);
    }
}

}  // namespace zephrane::server
