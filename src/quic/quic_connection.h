#pragma once
// One QUIC connection (server or client side) as the rest of the program sees it: streams
// to read and write, unreliable datagrams, and close. The QUIC state machine (ngtcp2) and
// the TLS session (GnuTLS) stay inside the quic folder; nothing here names their types.
//
// Concurrency: every member must be called on the connection's strand (get_executor()),
// except close(), which may be called from anywhere. Incoming packets, the expiry timer and
// the one send routine all run on that strand, so the connection state needs no locks.
#include "common/error.h"
#include "quic/quic_handle.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace zephrane::quic {

// Errors of stream and datagram operations. The messages are the texts logs show.
enum class QuicErrc {
    ConnectionClosed = 1,  // closed by this side, or the connection failed
    ClosedByPeer,          // the peer closed the connection with an error code
    IdleTimeout,           // nothing heard from the peer for the idle timeout
    StreamReset,           // the peer reset or stopped the stream
    StreamUnavailable,     // no such stream, or the peer's stream limit is reached
    DatagramRefused,       // datagram too large, or the peer does not take datagrams
};
const std::error_category& quic_category();
inline std::error_code make_error_code(QuicErrc e) { return {static_cast<int>(e), quic_category()}; }

using StreamId = std::int64_t;

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
public:
    struct Impl;
    explicit QuicConnection(std::unique_ptr<Impl> impl);
    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    asio::any_io_executor get_executor() const;

    // "1.2.3.4:5" or "[::1]:5".
    const std::string& remote_address() const;

    // Waits until the TLS 1.3 handshake has completed. The error's message says why it did
    // not (the peer's or our own TLS alert, the handshake timeout, the peer going away).
    asio::awaitable<std::expected<void, Error>> handshake();

    // The next stream the peer opened of that kind: waits until it carries its first byte.
    asio::awaitable<std::expected<StreamId, std::error_code>> accept_bidi_stream();
    asio::awaitable<std::expected<StreamId, std::error_code>> accept_uni_stream();

    // Opens a stream of our own (after the handshake).
    std::expected<StreamId, std::error_code> open_bidi_stream();
    std::expected<StreamId, std::error_code> open_uni_stream();

    // At least one byte, or 0 at the end of the stream (the peer finished it, or closed the
    // connection without an error). Reading gives the peer flow-control credit back.
    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(StreamId id,
                                                                            std::span<std::uint8_t> buffer);

    // Completes once every byte has been handed to QUIC (within the peer's flow-control
    // credit), so a peer that stops reading holds the writer here rather than growing a
    // buffer. Bytes are kept until the peer has acknowledged them.
    asio::awaitable<std::expected<void, std::error_code>> write_all(StreamId id, std::span<const std::uint8_t> bytes);

    // The largest datagram payload the peer takes on the current path; nullopt when the
    // peer did not enable datagrams.
    std::optional<std::size_t> max_datagram_size() const;

    // Queues one datagram for the next packets (a few wait at most; the oldest is dropped
    // when the peer is slower than that). Fails when it cannot be sent at all.
    std::expected<void, std::error_code> send_datagram(std::span<const std::uint8_t> payload);

    // The next datagram the peer sent (a few are kept; older ones are dropped when nobody
    // takes them).
    asio::awaitable<std::expected<std::vector<std::uint8_t>, std::error_code>> receive_datagram();

    // Closes the connection without an error: outstanding stream data is first given a short
    // time to be acknowledged, then the peer is told. Pending and later operations fail with
    // ConnectionClosed. Safe to call more than once and from any thread.
    void close();

    // True once the connection has closed (either side, or the idle timeout).
    bool is_closed() const;

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// "1.2.3.4:5" or "[::1]:5".
std::string format_udp_address(const asio::ip::udp::endpoint& endpoint);

}  // namespace zephrane::quic

template <>
struct std::is_error_code_enum<zephrane::quic::QuicErrc> : std::true_type {};
