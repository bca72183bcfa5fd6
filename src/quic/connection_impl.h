#pragma once
// The inside of a QuicConnection: the ngtcp2 connection, its GnuTLS session, the stream
// buffers and the one send routine. Internal to the quic folder (the listener and the
// client side create connections through it and feed it packets).
#include "quic/quic_connection.h"
#include "quic/tls_config.h"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <deque>
#include <map>
#include <sys/socket.h>

namespace zephrane::quic {

// Connection ids the server hands out start with the connection's routing key, so the
// endpoint finds the connection for any of them without a table of every id.
inline constexpr std::size_t ROUTE_KEY_LEN = 8;
inline constexpr std::size_t SERVER_CID_LEN = 16;
using RouteKey = std::array<std::uint8_t, ROUTE_KEY_LEN>;

struct QuicConnection::Impl {
    struct Stream {
        // Received bytes not read yet (bounded by the flow-control window we advertise).
        std::deque<std::uint8_t> received;
        bool fin = false;
        bool reset = false;
        bool announced = false;  // handed out by accept or opened here
        // Sent bytes, one chunk per write, kept in place until acknowledged: QUIC resends
        // lost data straight from them.
        std::deque<std::vector<std::uint8_t>> chunks;
        std::uint64_t chunks_offset = 0;  // stream offset of chunks.front()
        std::uint64_t sent = 0;           // handed to QUIC
        std::uint64_t end = 0;            // written by the application
        bool write_failed = false;
    };

    Impl(asio::any_io_executor strand, std::shared_ptr<asio::ip::udp::socket> socket,
         const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote, bool server);
    ~Impl();

    // Server side: from the client's first Initial packet (already checked by ngtcp2_accept).
    std::expected<void, Error> init_server(std::shared_ptr<const quic::TlsConfig> tls, const ngtcp2_pkt_hd& initial,
                                           const RouteKey& route_key);
    // Client side: connects to the remote address; `host` is checked against the certificate.
    std::expected<void, Error> init_client(std::shared_ptr<const quic::TlsConfig> tls, const std::string& host);

    // One UDP datagram from the peer. Runs on the strand.
    void on_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from);
    // Writes every packet there is to write, then re-arms the timer (the one send routine).
    void flush();
    void begin_close();

    // ngtcp2 callbacks land here.
    void on_stream_data(StreamId id, const std::uint8_t* data, std::size_t size, bool fin);
    void on_acked(StreamId id, std::uint64_t offset, std::uint64_t size);
    void on_stream_closed(StreamId id, bool with_error);
    void on_datagram(const std::uint8_t* data, std::size_t size);

    void notify();
    asio::awaitable<void> wait_for_change();
    std::error_code closed_error() const { return close_error; }
    Stream* stream(StreamId id);

    asio::any_io_executor strand;
    std::shared_ptr<asio::ip::udp::socket> socket;
    sockaddr_storage local_addr{};
    socklen_t local_len = 0;
    sockaddr_storage remote_addr{};
    socklen_t remote_len = 0;
    std::string remote_text;
    bool is_server;

    std::shared_ptr<const quic::TlsConfig> tls_config;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref conn_ref{};
    RouteKey route_key{};

    asio::steady_timer expiry_timer;
    asio::steady_timer changed;
    bool handshake_done = false;
    bool closing = false;  // close() was called: waiting for data to be acknowledged
    bool closed = false;
    std::error_code close_error;
    std::optional<Error> handshake_failure;

    std::map<StreamId, Stream> streams;
    std::deque<StreamId> new_bidi;
    std::deque<StreamId> new_uni;
    std::deque<std::vector<std::uint8_t>> datagrams_out;
    std::deque<std::vector<std::uint8_t>> datagrams_in;
    std::uint64_t next_datagram_id = 0;
    std::weak_ptr<QuicConnection> self;

private:
    void send_packet(const std::uint8_t* data, std::size_t size);
    void arm_timer();
    void on_expiry();
    // Ends the connection at once; with_close_frame sends the peer a CONNECTION_CLOSE first.
    void terminate(std::error_code reason, const ngtcp2_connection_close_error* close_frame);
    void fail_on(int liberr);
    bool write_datagrams(std::uint8_t* buffer, std::size_t size, ngtcp2_path_storage& ps, std::size_t& packets);
    asio::awaitable<void> linger();
};

// The strand-bound entry the endpoint and the client use to deliver a datagram.
void deliver_packet(const QuicConnectionPtr& connection, std::vector<std::uint8_t> packet,
                    const asio::ip::udp::endpoint& from);

// Wraps an initialised Impl into a shared connection.
QuicConnectionPtr make_connection(std::unique_ptr<QuicConnection::Impl> impl);

}  // namespace zephrane::quic
