#pragma once
// The server's UDP endpoint: one socket, the datagrams of every connection routed to it,
// and new connection attempts admitted against a semaphore (refused before any handshake
// when it has no permit left).
#include "common/admission.h"
#include "common/error.h"
#include "quic/quic_connection.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::quic {

class TlsConfig;

// The TLS 1.3 configuration every QUIC connection of a server uses: its certificate chain
// (leaf first) and private key, DER, and ALPN "zephrane/1".
using QuicServerConfig = std::shared_ptr<const TlsConfig>;
std::expected<QuicServerConfig, Error> quic_server_config(const std::vector<std::vector<unsigned char>>& chain,
                                                          const std::vector<unsigned char>& key);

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

}  // namespace zephrane::quic
