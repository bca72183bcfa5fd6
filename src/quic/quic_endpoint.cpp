/*
 * Reads every UDP datagram on the server socket and either routes it to a live connection or
 * starts a new one. accept() decodes the connection ids, asks the Router for a match, and
 * otherwise checks that the packet can open a connection. It then takes an admission permit (or
 * refuses), builds a connection on its own strand under a fresh routing key, delivers the first
 * packet and returns. buffer_ and the Router are shared by every pass of that loop, so packets are
 * copied out before delivery.
 */
#include "quic/quic_endpoint.h"

#include "common/log.h"
#include "quic/connection_impl.h"
#include "quic/tls_config.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/crypto.h>

#include <map>

namespace zephrane::quic {
namespace {

// Awaiting this yields the error with the size instead of throwing, so accept() can tell a closed
// socket from a transient error.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Larger than any UDP payload, so a received datagram always fits buffer_ whole.
constexpr std::size_t MAX_DATAGRAM = 65536;

auto quic_log() { return logger("zephrane_server::quic"); }

// Tells a client we cannot take that the server refuses the connection, before any
// handshake: a CONNECTION_CLOSE in an Initial packet.
void refuse(asio::ip::udp::socket& socket, const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& peer) {
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buffer;
    // The reply's destination is the client's source id, and its source is the id the client
    // addressed.
    auto n = ngtcp2_crypto_write_connection_close(buffer.data(), buffer.size(), initial.version, &initial.scid,
                                                  &initial.dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    // When n is not positive the close could not be written, and nothing is sent.
    if (n > 0) {
        // The refusal is best effort: a failed send is neither reported nor retried.
        std::error_code ignored;
        socket.send_to(asio::buffer(buffer.data(), static_cast<std::size_t>(n)), peer, 0, ignored);
    }
}

}  // namespace

// Finds the connection a datagram belongs to. Our connection ids start with the
// connection's routing key; until the client has heard from us it still uses the id it
// chose itself, which is kept too. Only the endpoint's accept loop touches the tables.
struct QuicEndpoint::Router {
    // The prefix lookup needs a dcid of at least ROUTE_KEY_LEN bytes. An expired entry falls
    // through to the client-id table, and a miss there returns null, so the packet is then treated
    // as a possible new connection.
    QuicConnectionPtr find(const ngtcp2_version_cid& ids) {
        if (ids.dcidlen >= ROUTE_KEY_LEN) {
            RouteKey key;
            std::copy_n(ids.dcid, ROUTE_KEY_LEN, key.begin());
            if (auto it = by_key.find(key); it != by_key.end()) {
                if (auto connection = it->second.lock()) {
                    return connection;
                }
            }
        }
        auto it = by_client_id.find(std::string(reinterpret_cast<const char*>(ids.dcid), ids.dcidlen));
        return it == by_client_id.end() ? nullptr : it->second.lock();
    }

    // Expired entries are removed only here, once per admitted connection.
    RouteKey new_key() {
        // Connections that have gone leave their entries behind; drop them now.
        std::erase_if(by_key, [](const auto& entry) { return entry.second.expired(); });
        std::erase_if(by_client_id, [](const auto& entry) { return entry.second.expired(); });
        RouteKey key;
        // Redraws until the key is not used by any entry still in by_key, so two live connections
        // never share a key.
        do {
            (void)gnutls_rnd(GNUTLS_RND_NONCE, key.data(), key.size());
        } while (by_key.contains(key));
        return key;
    }

    // Weak pointers, so the tables never keep a closed connection alive.
    void add(const RouteKey& key, const ngtcp2_cid& client_id, const QuicConnectionPtr& connection) {
        by_key[key] = connection;
        by_client_id[std::string(reinterpret_cast<const char*>(client_id.data), client_id.datalen)] = connection;
    }

    std::map<RouteKey, std::weak_ptr<QuicConnection>> by_key;
    std::map<std::string, std::weak_ptr<QuicConnection>> by_client_id;
};

std::expected<QuicServerConfig, Error> quic_server_config(const std::vector<std::vector<unsigned char>>& chain,
                                                          const std::vector<unsigned char>& key) {
    return TlsConfig::server(chain, key);
}

QuicEndpoint::QuicEndpoint(std::shared_ptr<asio::ip::udp::socket> socket, QuicServerConfig config,
                           std::shared_ptr<AdmissionSemaphore> admission)
    : socket_(std::move(socket)),
      config_(std::move(config)),
      admission_(std::move(admission)),
      router_(std::make_unique<Router>()),
      buffer_(MAX_DATAGRAM) {}

QuicEndpoint::~QuicEndpoint() = default;

std::expected<std::unique_ptr<QuicEndpoint>, Error> QuicEndpoint::bind(const asio::any_io_executor& executor,
                                                                      const asio::ip::udp::endpoint& address,
                                                                      QuicServerConfig config,
                                                                      std::shared_ptr<AdmissionSemaphore> admission) {
    // The socket is opened, then bound; either failure returns an error naming the address, with
    // the system message as its cause.
    auto socket = std::make_shared<asio::ip::udp::socket>(executor);
    std::error_code ec;
    socket->open(address.protocol(), ec);
    if (!ec) {
        socket->bind(address, ec);
    }
    if (ec) {
        return std::unexpected(Error("failed to bind QUIC/UDP " + format_udp_address(address), Error(ec.message())));
    }
    return std::unique_ptr<QuicEndpoint>(new QuicEndpoint(std::move(socket), std::move(config), std::move(admission)));
}

asio::ip::udp::endpoint QuicEndpoint::local_endpoint() const {
    std::error_code ec;
    // The error is swallowed; on failure a default endpoint is returned.
    return socket_->local_endpoint(ec);
}

asio::awaitable<std::optional<QuicEndpoint::Incoming>> QuicEndpoint::accept() {
    // Read once and given to every new connection as its local address.
    const auto local = local_endpoint();
    for (;;) {
        asio::ip::udp::endpoint from;
        auto [ec, size] = co_await socket_->async_receive_from(asio::buffer(buffer_), from, use_tuple);
        // Only a closed or cancelled socket ends the loop.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            co_return std::nullopt;
        }
        if (ec) {
            continue;  // an ICMP error reported on the socket: nothing to do with other peers
        }
        std::span<const std::uint8_t> packet(buffer_.data(), size);
        ngtcp2_version_cid ids;
        // SERVER_CID_LEN tells the decoder how long the dcid of a short-header packet is, since
        // that header carries no length.
        if (ngtcp2_pkt_decode_version_cid(&ids, packet.data(), packet.size(), SERVER_CID_LEN) != 0) {
            continue;
        }
        if (auto connection = router_->find(ids)) {
            // Copied, because the next receive overwrites buffer_.
            deliver_packet(connection, {packet.begin(), packet.end()}, from);
            continue;
        }
        ngtcp2_pkt_hd initial;
        if (ngtcp2_accept(&initial, packet.data(), packet.size()) != 0) {
            continue;  // not the start of a connection
        }
        std::string peer = format_udp_address(from);
        // The permit is taken before any connection state exists and travels in Incoming, so the
        // slot stays held while the caller keeps it.
        auto permit = admission_->try_acquire();
        if (!permit) {
            quic_log()->warn("Rejected QUIC connection from {}: max sessions reached", peer);
            refuse(*socket_, initial, from);
            continue;
        }
        auto route_key = router_->new_key();
        auto impl = std::make_unique<QuicConnection::Impl>(asio::make_strand(socket_->get_executor()), socket_, local,
                                                           from, true);
        if (auto ready = impl->init_server(config_, initial, route_key); !ready) {
            quic_log()->error("QUIC session error for {}: {}", peer, ready.error().message());
            // The permit is released as it leaves scope, and the unused key was never registered.
            continue;
        }
        auto connection = make_connection(std::move(impl));
        // Registered before the first packet is delivered, so a retransmitted Initial with the
        // same dcid finds this connection instead of opening another.
        router_->add(route_key, initial.dcid, connection);
        deliver_packet(connection, {packet.begin(), packet.end()}, from);
        // Returns after a single admission; packets are routed only while a caller is awaiting
        // accept().
        co_return Incoming{std::move(connection), std::move(peer), std::move(*permit)};
    }
}

}  // namespace zephrane::quic
