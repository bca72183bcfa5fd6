/*
 * Turns a bind text and port into a listening TCP socket and runs the server's accept loop.
 * resolve_bind_addresses gives run_tcp_listener its candidate endpoints, and bind_listener tries
 * them in order. Each accepted socket, on a strand of its own, must take a permit from the
 * listener's admission semaphore. Admitted sockets are detached into connection_task, which does
 * the optional TLS handshake under the handshake deadline and then hands the stream to
 * handle_session. The permit moves into the task, so the active count drops only when that task's
 * frame is destroyed.
 */
#include "server/transport/tcp_listener.h"

#include "common/admission.h"
#include "common/log.h"
#include "common/log_text.h"
#include "framing/byte_stream.h"
#include "server/transport/handshake.h"
#include "server/transport/handshake_watchdog.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <optional>

namespace zephrane::server {
namespace {

// Completions return their error code in a tuple instead of throwing, so each await site checks ec
// itself.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int LISTEN_BACKLOG = 1024;

auto transport_log() { return logger("zephrane_server::transport"); }

// Parses the whole text as decimal. A trailing character ("78a"), a value above 65535 (from_chars
// reports out of range) or an empty text gives nullopt; "0" gives port 0.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return port;
}

// Runs open, reuse_address, bind and listen, each only when the step before succeeded, and returns
// the first failure's code. reuse_address lets the port be bound again while earlier connections
// on it linger in TIME_WAIT.
std::expected<asio::ip::tcp::acceptor, std::error_code> bind_listener(const asio::any_io_executor& executor,
                                                                       const asio::ip::tcp::endpoint& endpoint) {
    asio::ip::tcp::acceptor acceptor(executor);
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(LISTEN_BACKLOG, ec);
    }
    if (ec) {
        return std::unexpected(ec);
    }
    return acceptor;
}

// The message and its causes on one line ("failed to decode Hello: invalid magic bytes"), so
// that the log says why a connection failed.
std::string with_causes(const Error& error) {
    std::string text = error.message();
    for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
        text += ": " + cause->message();
    }
    return text;
}

// One admitted connection, from the TLS handshake to the end of its session. The permit is
// held for the whole task and given back when the coroutine frame goes, however it ends.
asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, std::string peer,
                                      std::shared_ptr<asio::ssl::context> tls, ConnectionPolicy policy,
                                      AdmissionPermit permit) {
    (void)permit;
    auto log = transport_log();
    // The deadline is taken before TLS starts and is also passed to handle_session, so TLS and the
    // protocol handshake share one HANDSHAKE_TIME_LIMIT.
    const auto deadline = std::chrono::steady_clock::now() + HANDSHAKE_TIME_LIMIT;
    try {
        std::unique_ptr<framing::ByteStream> stream;
        if (tls) {
            asio::ssl::stream<asio::ip::tcp::socket> tls_stream(std::move(socket), *tls);
            HandshakeWatchdog watchdog(tls_stream.get_executor(), deadline, [&tls_stream] {
                std::error_code ignored;
                tls_stream.lowest_layer().close(ignored);
            });
            auto [ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
            // expired() is checked before ec because after a timeout, ec only reports the closed
            // socket, while the log should say the handshake timed out.
            if (watchdog.expired()) {
                log->warn("TLS handshake failed for {}: {}", peer, handshake_timeout_text());
                co_return;
            }
            // Disarmed before tls_stream is moved into the TlsStream, because the close callback
            // refers to this local stream.
            watchdog.disarm();
            if (ec) {
                log->warn("TLS handshake failed for {}: {}", peer, ec.message());
                co_return;
            }
            log->info("TLS handshake complete for {}", peer);
            stream = std::make_unique<framing::TlsStream>(std::move(tls_stream));
        } else {
            stream = std::make_unique<framing::TcpStream>(std::move(socket));
        }
        auto result = co_await handle_session(std::move(stream), policy, nullptr, deadline);
        if (!result) {
            log->error("Session error for {}: {}", peer, printable(with_causes(result.error())));
        }
    } catch (const std::exception& e) {
        // Nothing a peer sends may take the server down with it.
        log->error("Session error for {}: {}", peer, printable(e.what()));
    }
}

}  // namespace

// "[::1]:7867" finds "]:" at index 4, so the address is "::1" and the port is "7867". Without
// brackets, the text splits at its last ':' and the left part must be IPv4, so "::1:7867" gives
// nullopt.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    std::error_code ec;
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        auto port = parse_port(text.substr(close + 2));
        if (ec || !port) {
            return std::nullopt;
        }
        return asio::ip::tcp::endpoint(address, *port);
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    auto port = parse_port(text.substr(colon + 1));
    if (ec || !port) {
        return std::nullopt;
    }
    return asio::ip::tcp::endpoint(address, *port);
}

// Brackets keep an IPv6 address's colons apart from the port's, in the form parse_socket_address
// reads.
std::string format_peer(const asio::ip::tcp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v6()) {
        return "[" + address.to_string() + "]:" + std::to_string(peer.port());
    }
    return address.to_string() + ":" + std::to_string(peer.port());
}

asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, Error>> resolve_bind_addresses(
    std::string bind, std::uint16_t port) {
    // The appended ':' guarantees that rfind below finds a colon. For example, bind "::1" with
    // port 7867 gives "::1:7867", which is not a direct address, so it splits into host "::1" and
    // service "7867" for the resolver.
    const std::string text = bind + ":" + std::to_string(port);
    if (auto direct = parse_socket_address(text)) {
        co_return std::vector<asio::ip::tcp::endpoint>{*direct};
    }
    const auto colon = text.rfind(':');
    std::string host = text.substr(0, colon);
    std::string service = text.substr(colon + 1);
    // The system resolver runs on asio's own background thread, so the loop is not blocked.
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, service, asio::ip::resolver_base::numeric_service,
                                                         use_tuple);
    if (ec) {
        co_return std::unexpected(Error(ec.message()));
    }
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const auto& entry : results) {
        endpoints.push_back(entry.endpoint());
    }
    // An empty result is still an error, so callers always get at least one endpoint.
    if (endpoints.empty()) {
        co_return std::unexpected(Error("could not resolve to any address"));
    }
    co_return endpoints;
}

asio::awaitable<std::expected<void, Error>> run_tcp_listener(std::string bind, std::uint16_t port,
                                                             std::shared_ptr<asio::ssl::context> tls,
                                                             ConnectionPolicy policy) {
    auto log = transport_log();
    auto executor = co_await asio::this_coro::executor;

    auto endpoints = co_await resolve_bind_addresses(bind, port);
    if (!endpoints) {
        co_return std::unexpected(endpoints.error());
    }
    std::optional<asio::ip::tcp::acceptor> acceptor;
    std::error_code last_error;
    // The first endpoint that binds is the only one used. If none binds, the last attempt's error
    // is reported; at least one endpoint exists, so last_error is always set.
    for (const auto& endpoint : *endpoints) {
        auto bound = bind_listener(executor, endpoint);
        if (bound) {
            acceptor.emplace(std::move(*bound));
            break;
        }
        last_error = bound.error();
    }
    if (!acceptor) {
        co_return std::unexpected(Error(last_error.message()));
    }

    auto admission = AdmissionSemaphore::create(MAX_SESSIONS);
    log->info("Listening on {}:{} (max {} sessions)", bind, port, MAX_SESSIONS);

    for (;;) {
        // Each connection gets a strand, so its reader and writer never run in parallel.
        asio::ip::tcp::socket socket(asio::make_strand(executor));
        asio::ip::tcp::endpoint peer_endpoint;
        auto [ec] = co_await acceptor->async_accept(socket, peer_endpoint, use_tuple);
        // Any accept error ends the listener with that error, without a retry.
        if (ec) {
            co_return std::unexpected(Error(ec.message()));
        }
        std::string peer = format_peer(peer_endpoint);
        // try_acquire does not wait. With all MAX_SESSIONS permits out, the socket is closed at
        // once with nothing sent to the peer, and accepting goes on.
        auto permit = admission->try_acquire();
        if (!permit) {
            log->warn("Rejected connection from {}: max sessions reached", peer);
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        log->info("Connection from {} ({} active)", peer, permit->active_at_admission());
        // The socket's own strand, so all of the connection's handlers run one at a time.
        auto connection_executor = socket.get_executor();
        asio::co_spawn(connection_executor,
                       connection_task(std::move(socket), std::move(peer), tls, policy, std::move(*permit)),
                       asio::detached);
    }
}

}  // namespace zephrane::server
