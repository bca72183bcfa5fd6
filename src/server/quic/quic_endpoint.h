#pragma once
// The server's UDP endpoint: one socket, the datagrams of every connection routed to it,
// and new connection attempts admitted against a semaphore (refused before any handshake
// when it has no permit left).
#include "common/error.h"
#include "server/quic/quic_connection.h"
#include "server/transport/admission.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zephrane::server {

namespace quic {
class TlsConfig;
}

// The TLS 1.3 configuration every QUIC connection of the server uses: the certificate of
// the TLS acceptor (loaded or generated the same way) and ALPN "zephrane/1".
using QuicServerConfig = std::shared_ptr<const quic::TlsConfig>;
std::expected<QuicServerConfig, Error> build_quic_server_config(std::optional<std::filesystem::path> cert,
                                                                std::optional<std::filesystem::path> key);

class QuicEndpoint {
public:
    struct Incoming {
        QuicConnectionPtr connection;  // handshake still to come: await handshake()
        std::string peer;              // "1.2.3.4:5"
        AdmissionPermit permit;
    };

    // Binds the socket; failure: "failed to bind QUIC/UDP " + address.
    static std::expected<std::unique_ptr<QuicEndpoint>, Error> bind(const asio::any_io_executor& executor,
                                                                    const asio::ip::udp::endpoint& address,
                                                                    QuicServerConfig config,
                                                                    std::shared_ptr<AdmissionSemaphore> admission);
    ~QuicEndpoint();

    asio::ip::udp::endpoint local_endpoint() const;

    // Reads datagrams, handing each to its connection, until a new attempt has been
    // admitted. nullopt when the socket was closed.
    asio::awaitable<std::optional<Incoming>> accept();

    struct Router;

private:
    QuicEndpoint(std::shared_ptr<asio::ip::udp::socket> socket, QuicServerConfig config,
                 std::shared_ptr<AdmissionSemaphore> admission);

    std::shared_ptr<asio::ip::udp::socket> socket_;
    QuicServerConfig config_;
    std::shared_ptr<AdmissionSemaphore> admission_;
    std::unique_ptr<Router> router_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace zephrane::server
