/*
 * Implements QuicConnection on ngtcp2 with GnuTLS, with all state touched on one strand. Each
 * incoming datagram goes through on_packet to ngtcp2_conn_read_pkt, whose callbacks fill
 * per-stream receive buffers, queues of peer-opened streams and received datagrams. Every change
 * cancels the `changed` timer, so coroutines parked in wait_for_change wake and re-check their
 * condition. Outgoing stream data sits in per-stream chunks and datagrams sit in datagrams_out;
 * flush is the single routine that turns them into packets and then re-arms the expiry timer from
 * ngtcp2's next deadline. close starts linger, which waits up to LINGER for sent data to be
 * acknowledged before terminate sends an application CONNECTION_CLOSE and wakes every waiter.
 */
#include "quic/connection_impl.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zephrane::quic {
namespace {

using namespace std::chrono_literals;
// Tuple completion so timer cancellation comes back as a value instead of an exception.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Transport settings. Video is the bulk: its stream window bounds what a peer that stops
// reading can leave in flight; the control stream needs little.
constexpr std::uint64_t STREAM_WINDOW = 1024 * 1024;
// The connection window is four stream windows, so it bounds the total a peer can have unread
// across all streams together.
constexpr std::uint64_t CONNECTION_WINDOW = 4 * 1024 * 1024;
// Upper bounds for ngtcp2's automatic window growth (settings.max_stream_window and max_window);
// the windows start at the two values above.
constexpr std::uint64_t MAX_STREAM_WINDOW = 4 * 1024 * 1024;
constexpr std::uint64_t MAX_CONNECTION_WINDOW = 8 * 1024 * 1024;
constexpr auto IDLE_TIMEOUT = 30s;
constexpr auto HANDSHAKE_TIMEOUT = 10s;
// Announced as max_datagram_frame_size: the largest DATAGRAM frame this end accepts, counting type
// byte and length.
constexpr std::uint64_t MAX_DATAGRAM_FRAME = 65535;
// Datagrams waiting for room in a packet, either way: a few, the oldest go first.
constexpr std::size_t DATAGRAM_QUEUE = 8;
// Unread received datagrams beyond this push out the oldest (see on_datagram).
constexpr std::size_t RECEIVED_DATAGRAMS = 32;
// Packets written in one go before the timer (pacing) takes over.
constexpr std::size_t MAX_PACKETS_PER_FLUSH = 64;
// How long close() waits for outstanding stream data to be acknowledged.
constexpr auto LINGER = 2s;

// ngtcp2 timestamps are nanoseconds on a monotonic clock; steady_clock keeps them from jumping
// when the wall clock is changed.
ngtcp2_tstamp now_ns() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

template <class D>
std::uint64_t nanos(D d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

using Impl = QuicConnection::Impl;
// user_data is the Impl pointer passed to ngtcp2_conn_server_new or ngtcp2_conn_client_new, and
// also conn_ref.user_data for the TLS side.
Impl* impl_of(void* user_data) { return static_cast<Impl*>(user_data); }

// Source of all random bytes here: connection ids, stateless reset tokens and ngtcp2's rand
// callback.
void random_bytes(std::uint8_t* out, std::size_t size) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, out, size); }

// ---- ngtcp2 callbacks ----

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return impl_of(ref->user_data)->conn; }

// Each callback forwards to the Impl and returns 0, telling ngtcp2 it succeeded. The stream offset
// is not needed because ngtcp2 hands over stream data in order.
int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                     std::size_t size, void* user_data, void*) {
    impl_of(user_data)->on_stream_data(id, data, size, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
}

int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size,
                             void* user_data, void*) {
    impl_of(user_data)->on_acked(id, offset, size);
    return 0;
}

int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t app_error_code, void* user_data,
                 void*) {
    // A close counts as an error only when the peer set a nonzero application code; a close with
    // code 0 ends the stream normally.
    bool with_error = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0 && app_error_code != 0;
    impl_of(user_data)->on_stream_closed(id, with_error);
    return 0;
}

// A reset from the peer always counts as an error, whatever its code.
int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user_data, void*) {
    impl_of(user_data)->on_stream_closed(id, true);
    return 0;
}

// STOP_SENDING from the peer: later writes on this stream fail, and write_all, once woken, returns
// StreamReset.
int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
    if (auto* stream = impl_of(user_data)->stream(id)) {
        stream->write_failed = true;
        impl_of(user_data)->notify();
    }
    return 0;
}

int handshake_completed(ngtcp2_conn*, void* user_data) {
    impl_of(user_data)->handshake_done = true;
    impl_of(user_data)->notify();
    return 0;
}

int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size, void* user_data) {
    impl_of(user_data)->on_datagram(data, size);
    return 0;
}

int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
    // The next flush writes what was waiting for credit.
    impl_of(user_data)->notify();
    return 0;
}

void rand_cb(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) { random_bytes(dest, size); }

// Server ids start with the 8-byte routing key and fill the rest randomly; e.g. cidlen 16 gives
// key bytes 0..7 and random bytes 8..15. Client ids, and ids shorter than the key, are random
// throughout. The stateless reset token is always random.
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
    Impl* impl = impl_of(user_data);
    std::size_t fixed = 0;
    if (impl->is_server && cidlen >= ROUTE_KEY_LEN) {
        std::memcpy(cid->data, impl->route_key.data(), ROUTE_KEY_LEN);
        fixed = ROUTE_KEY_LEN;
    }
    random_bytes(cid->data + fixed, cidlen - fixed);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

// The server gets recv_client_initial and the client gets client_initial and recv_retry; the rest
// are shared. The ngtcp2_crypto_* entries come from ngtcp2's crypto helper library and drive the
// TLS handshake, key updates and packet protection.
ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks callbacks{};
    if (server) {
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.handshake_completed = handshake_completed;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_stream_data = recv_stream_data;
    callbacks.acked_stream_data_offset = acked_stream_data_offset;
    callbacks.stream_close = stream_close;
    callbacks.stream_reset = stream_reset;
    callbacks.stream_stop_sending = stream_stop_sending;
    callbacks.rand = rand_cb;
    callbacks.get_new_connection_id = get_new_connection_id;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.recv_datagram = recv_datagram;
    callbacks.extend_max_stream_data = extend_max_stream_data;
    return callbacks;
}

// Built fresh for each connection, so initial_ts is the moment of creation.
ngtcp2_settings make_settings() {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.handshake_timeout = nanos(HANDSHAKE_TIMEOUT);
    settings.max_stream_window = MAX_STREAM_WINDOW;
    settings.max_window = MAX_CONNECTION_WINDOW;
    return settings;
}

// Initial windows are 1 MiB per stream and 4 MiB per connection. The server lets its peer open one
// bidirectional stream and no unidirectional ones; the client lets its peer open none
// bidirectional and four unidirectional.
ngtcp2_transport_params make_params(bool server) {
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = STREAM_WINDOW;
    params.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
    params.initial_max_stream_data_uni = STREAM_WINDOW;
    params.initial_max_data = CONNECTION_WINDOW;
    // The server takes one control stream and sends video on a stream of its own; the
    // client takes the server's video stream.
    params.initial_max_streams_bidi = server ? 1 : 0;
    params.initial_max_streams_uni = server ? 0 : 4;
    params.max_idle_timeout = nanos(IDLE_TIMEOUT);
    params.max_datagram_frame_size = MAX_DATAGRAM_FRAME;
    return params;
}

// Copies the endpoint's raw socket address, zeroing first so unused bytes of the storage are
// defined; len is the real size (sizeof sockaddr_in or sockaddr_in6).
void to_sockaddr(const asio::ip::udp::endpoint& endpoint, sockaddr_storage& out, socklen_t& len) {
    std::memset(&out, 0, sizeof out);
    len = static_cast<socklen_t>(endpoint.size());
    std::memcpy(&out, endpoint.data(), endpoint.size());
}

std::size_t varint_len(std::uint64_t value) {
    // Length of a QUIC variable-length integer: 1 byte below 64, 2 below 16384, 4 below 2^30, else
    // 8; e.g. 65535 takes 4 bytes.
    return value < 64 ? 1 : value < 16384 ? 2 : value < 1073741824 ? 4 : 8;
}

class QuicCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "quic"; }
    // Codes outside QuicErrc fall through to the generic "QUIC error".
    std::string message(int code) const override {
        switch (static_cast<QuicErrc>(code)) {
            case QuicErrc::ConnectionClosed: return "QUIC connection closed";
            case QuicErrc::ClosedByPeer: return "QUIC connection closed by the peer with an error";
            case QuicErrc::IdleTimeout: return "QUIC connection timed out (idle)";
            case QuicErrc::StreamReset: return "QUIC stream reset by the peer";
            case QuicErrc::StreamUnavailable: return "QUIC stream not available";
            case QuicErrc::DatagramRefused: return "QUIC datagram refused";
        }
        return "QUIC error";
    }
};

}  // namespace

// Function-local static, so every error_code built with quic_category compares equal by category
// address.
const std::error_category& quic_category() {
    static const QuicCategory category;
    return category;
}

std::string format_udp_address(const asio::ip::udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) {
        return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
    }
    return address.to_string() + ":" + std::to_string(endpoint.port());
}

// ---- Impl ----

Impl::Impl(asio::any_io_executor strand_, std::shared_ptr<asio::ip::udp::socket> socket_,
           const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote, bool server)
    : strand(std::move(strand_)),
      socket(std::move(socket_)),
      remote_text(format_udp_address(remote)),
      is_server(server),
      expiry_timer(strand),
      changed(strand) {
    // Stored as raw sockaddrs so every ngtcp2_path built later can point at them for the Impl's
    // lifetime. conn_ref lets the GnuTLS-side crypto callbacks reach the ngtcp2_conn through
    // get_conn.
    to_sockaddr(local, local_addr, local_len);
    to_sockaddr(remote, remote_addr, remote_len);
    conn_ref.get_conn = get_conn;
    conn_ref.user_data = this;
}

// The ngtcp2 connection is deleted before the GnuTLS session it uses as its native handle.
Impl::~Impl() {
    if (conn != nullptr) {
        ngtcp2_conn_del(conn);
    }
    if (tls != nullptr) {
        gnutls_deinit(tls);
    }
}

// The server's first source id is the route key plus 8 random bytes, so packets to it reach this
// connection. The client's Initial destination id goes back as original_dcid, and a random
// stateless reset token is advertised.
std::expected<void, Error> Impl::init_server(std::shared_ptr<const quic::TlsConfig> config,
                                             const ngtcp2_pkt_hd& initial, const RouteKey& key) {
    tls_config = std::move(config);
    route_key = key;
    auto session = tls_config->new_server_session();
    if (!session) {
        return std::unexpected(session.error());
    }
    tls = *session;
    // ngtcp2's GnuTLS helpers find the connection through the session's user pointer, so this must
    // be set before any handshake data is processed.
    gnutls_session_set_ptr(tls, &conn_ref);

    ngtcp2_cid scid;
    scid.datalen = SERVER_CID_LEN;
    std::memcpy(scid.data, route_key.data(), ROUTE_KEY_LEN);
    random_bytes(scid.data + ROUTE_KEY_LEN, SERVER_CID_LEN - ROUTE_KEY_LEN);

    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_addr), local_len},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr), remote_len},
                     nullptr};
    auto callbacks = make_callbacks(true);
    auto settings = make_settings();
    auto params = make_params(true);
    // original_dcid is a required transport parameter: it echoes the destination id the client
    // chose.
    params.original_dcid = initial.dcid;
    params.stateless_reset_token_present = 1;
    random_bytes(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);
    int rv = ngtcp2_conn_server_new(&conn, &initial.scid, &scid, &path, initial.version, &callbacks, &settings,
                                    &params, nullptr, this);
    if (rv != 0) {
        // conn is left null on failure, so the destructor, on_packet and flush treat the Impl as
        // having no connection.
        conn = nullptr;
        return std::unexpected(Error("QUIC connection set-up failed", Error(ngtcp2_strerror(rv))));
    }
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    return {};
}

std::expected<void, Error> Impl::init_client(std::shared_ptr<const quic::TlsConfig> config, const std::string& host) {
    tls_config = std::move(config);
    auto session = tls_config->new_client_session(host);
    if (!session) {
        return std::unexpected(session.error());
    }
    tls = *session;
    gnutls_session_set_ptr(tls, &conn_ref);

    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    // The client picks a random destination id of the maximum length and a random 16-byte source
    // id; no route key is involved on this side.
    dcid.datalen = NGTCP2_MAX_CIDLEN;
    random_bytes(dcid.data, dcid.datalen);
    scid.datalen = SERVER_CID_LEN;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_addr), local_len},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr), remote_len},
                     nullptr};
    auto callbacks = make_callbacks(false);
    auto settings = make_settings();
    auto params = make_params(false);
    int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                    nullptr, this);
    if (rv != 0) {
        conn = nullptr;
        return std::unexpected(Error("QUIC connection set-up failed", Error(ngtcp2_strerror(rv))));
    }
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    // The client may sit quietly between commands; keep-alives hold the connection open.
    ngtcp2_conn_set_keep_alive_timeout(conn, nanos(IDLE_TIMEOUT / 3));
    return {};
}

// Cancelling the never-expiring timer wakes every coroutine in wait_for_change at once. A notify
// with no waiter is lost, so each caller tests its condition before every wait, as all the loops
// in this file do.
void Impl::notify() { changed.cancel(); }

asio::awaitable<void> Impl::wait_for_change() {
    // Expires only at the far end of time, so just a cancel from notify ends the wait; the tuple
    // token absorbs operation_aborted.
    changed.expires_at(asio::steady_timer::time_point::max());
    (void)co_await changed.async_wait(use_tuple);
}

Impl::Stream* Impl::stream(StreamId id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
}

void Impl::on_stream_data(StreamId id, const std::uint8_t* data, std::size_t size, bool fin) {
    // First data on an unknown id creates its Stream. If the peer opened it, it is queued for
    // accept by direction; streams opened here already exist from open_stream.
    auto [it, created] = streams.try_emplace(id);
    Stream& s = it->second;
    if (created && !ngtcp2_conn_is_local_stream(conn, id)) {
        (ngtcp2_is_bidi_stream(id) ? new_bidi : new_uni).push_back(id);
    }
    // No cap here: the advertised receive window bounds the buffer, since credit only comes back
    // as read_some drains it.
    s.received.insert(s.received.end(), data, data + size);
    s.fin = s.fin || fin;
    notify();
}

void Impl::on_acked(StreamId id, std::uint64_t offset, std::uint64_t size) {
    Stream* s = stream(id);
    if (s == nullptr) {
        return;
    }
    // Only chunks that end at or before offset + size are dropped; a partly acknowledged chunk
    // stays. E.g. chunks of 100 and 50 bytes at offset 0, ack of offset 0 size 120: the first is
    // popped, chunks_offset becomes 100, and the second remains.
    const std::uint64_t acked = offset + size;
    while (!s->chunks.empty() && s->chunks_offset + s->chunks.front().size() <= acked) {
        s->chunks_offset += s->chunks.front().size();
        s->chunks.pop_front();
    }
    notify();
}

void Impl::on_stream_closed(StreamId id, bool with_error) {
    if (Stream* s = stream(id)) {
        // A reset fails the stream both ways: reads return StreamReset once buffered data is
        // drained, and writes return StreamReset.
        if (with_error) {
            s->reset = true;
            s->write_failed = true;
        }
        // Nothing further is acknowledged on a closed stream.
        s->chunks.clear();
        s->fin = true;
    }
    notify();
}

void Impl::on_datagram(const std::uint8_t* data, std::size_t size) {
    // When the queue is full, the oldest is dropped, so a slow reader sees the latest 32.
    if (datagrams_in.size() == RECEIVED_DATAGRAMS) {
        datagrams_in.pop_front();
    }
    datagrams_in.emplace_back(data, data + size);
    notify();
}

void Impl::on_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from) {
    if (closed || conn == nullptr) {
        return;
    }
    // The path uses the address the packet really came from, not the stored remote, so ngtcp2 sees
    // each packet on its actual path.
    sockaddr_storage from_addr{};
    socklen_t from_len = 0;
    to_sockaddr(from, from_addr, from_len);
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_addr), local_len},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&from_addr), from_len},
                     nullptr};
    ngtcp2_pkt_info info{};
    int rv = ngtcp2_conn_read_pkt(conn, &path, &info, packet.data(), packet.size(), now_ns());
    if (rv != 0) {
        fail_on(rv);
        return;
    }
    // Reading usually leaves acknowledgements or handshake data to send, so every accepted packet
    // is followed by a flush.
    flush();
}

// Maps an ngtcp2 error to how the connection ends. Draining means the peer closed it. Drop and
// idle close end silently. Any other error sends our own CONNECTION_CLOSE, with a TLS alert for
// crypto errors. Before the handshake completes, the cause is kept in handshake_failure for
// handshake().
void Impl::fail_on(int liberr) {
    if (liberr == NGTCP2_ERR_DRAINING) {
        // The peer closed the connection: without an error code that is a normal end.
        ngtcp2_connection_close_error received;
        ngtcp2_conn_get_connection_close_error(conn, &received);
        // Clean only for an application close with code 0, as linger sends; a transport close or a
        // nonzero code reports ClosedByPeer.
        bool clean = received.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && received.error_code == 0;
        if (!handshake_done) {
            handshake_failure = Error("the peer closed the connection (error " + std::to_string(received.error_code) + ")");
        }
        terminate(clean ? QuicErrc::ConnectionClosed : QuicErrc::ClosedByPeer, nullptr);
        return;
    }
    if (liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_IDLE_CLOSE) {
        terminate(liberr == NGTCP2_ERR_IDLE_CLOSE ? QuicErrc::IdleTimeout : QuicErrc::ConnectionClosed, nullptr);
        return;
    }
    ngtcp2_connection_close_error close_frame;
    ngtcp2_connection_close_error_default(&close_frame);
    if (liberr == NGTCP2_ERR_CRYPTO) {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&close_frame, alert, nullptr, 0);
        if (!handshake_done) {
            handshake_failure = Error("TLS alert " + std::to_string(alert) + " (" +
                                      gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)) + ")");
        }
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&close_frame, liberr, nullptr, 0);
        if (!handshake_done) {
            handshake_failure = Error(ngtcp2_strerror(liberr));
        }
    }
    terminate(QuicErrc::ConnectionClosed, &close_frame);
}

void Impl::terminate(std::error_code reason, const ngtcp2_connection_close_error* close_frame) {
    // Repeated calls return at once, so only the first reason is kept.
    if (closed) {
        return;
    }
    // A CONNECTION_CLOSE is written only when a frame is given and ngtcp2 is not already closing
    // or draining, where it would have nothing to write.
    if (close_frame != nullptr && conn != nullptr && !ngtcp2_conn_is_in_closing_period(conn) &&
        !ngtcp2_conn_is_in_draining_period(conn)) {
        std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buffer;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info info{};
        auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &info, buffer.data(), buffer.size(), close_frame,
                                                    now_ns());
        if (n > 0) {
            send_packet(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    closed = true;
    close_error = reason;
    // The server's socket is shared with its listener and stays open.
    if (!is_server) {
        // The client's socket is its own: closing it ends its receive loop.
        std::error_code ignored;
        socket->close(ignored);
    }
    // Gives handshake() a reason when none was recorded, e.g. IdleTimeout's message.
    if (!handshake_done && !handshake_failure) {
        handshake_failure = Error(reason.message());
    }
    // The pending expiry wait completes with an error and its handler returns without calling
    // on_expiry.
    expiry_timer.cancel();
    notify();
}

void Impl::send_packet(const std::uint8_t* data, std::size_t size) {
    // A full socket buffer drops the packet: QUIC's loss recovery sends it again.
    (void)::sendto(socket->native_handle(), data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&remote_addr),
                   remote_len);
}

bool Impl::write_datagrams(std::uint8_t* buffer, std::size_t size, ngtcp2_path_storage& ps, std::size_t& packets) {
    // Queued datagrams go first on each flush, one per packet, until the queue empties or the
    // packet cap is hit.
    while (!datagrams_out.empty() && packets < MAX_PACKETS_PER_FLUSH) {
        const auto& payload = datagrams_out.front();
        ngtcp2_vec vec{const_cast<std::uint8_t*>(payload.data()), payload.size()};
        int accepted = 0;
        ngtcp2_pkt_info info{};
        // Without the more-data flag each call yields a finished packet. If it carries other
        // frames but not the datagram (accepted 0), it is still sent and the datagram stays queued
        // for the next pass.
        auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, &info, buffer, size, &accepted, 0, next_datagram_id,
                                             &vec, 1, now_ns());
        if (n < 0) {
            if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
                // The peer takes no datagrams, or this one is too large: drop it.
                datagrams_out.pop_front();
                continue;
            }
            fail_on(static_cast<int>(n));
            return false;
        }
        if (accepted != 0) {
            // The id advances only for datagrams actually placed in a packet.
            ++next_datagram_id;
            datagrams_out.pop_front();
        }
        if (n == 0) {
            return true;  // congestion or pacing: the timer comes back
        }
        send_packet(buffer, static_cast<std::size_t>(n));
        ++packets;
    }
    return true;
}

void Impl::flush() {
    if (closed || conn == nullptr) {
        return;
    }
    // The buffer fits the largest PMTUD payload; size is clamped to what the current path allows.
    std::array<std::uint8_t, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE> buffer;
    const std::size_t size = std::min(buffer.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    std::size_t packets = 0;

    // false means fail_on has already terminated the connection, so nothing more is written.
    if (!write_datagrams(buffer.data(), size, ps, packets)) {
        return;
    }
    // Streams with bytes waiting, in id order; a stream out of credit is passed over.
    std::vector<StreamId> blocked;
    // Each pass picks the lowest-id stream with unsent bytes that is neither failed nor blocked in
    // this flush. With none, id stays -1 and no vectors are passed, so ngtcp2 writes only control
    // frames, acknowledgements and retransmissions.
    while (packets < MAX_PACKETS_PER_FLUSH) {
        StreamId id = -1;
        Stream* pending = nullptr;
        for (auto& [sid, s] : streams) {
            if (s.sent < s.end && !s.write_failed &&
                std::find(blocked.begin(), blocked.end(), sid) == blocked.end()) {
                id = sid;
                pending = &s;
                break;
            }
        }
        std::array<ngtcp2_vec, 8> vecs;
        std::size_t count = 0;
        if (pending != nullptr) {
            // Gathers up to 8 vectors starting at the first unsent byte; e.g. chunks [0,100) and
            // [100,250) with sent 130 give one vector over the second chunk, skipping 30 bytes,
            // 120 long.
            std::uint64_t offset = pending->chunks_offset;
            for (auto& chunk : pending->chunks) {
                const std::uint64_t chunk_end = offset + chunk.size();
                if (chunk_end > pending->sent && count < vecs.size()) {
                    const std::size_t skip = pending->sent > offset ? pending->sent - offset : 0;
                    vecs[count++] = {chunk.data() + skip, chunk.size() - skip};
                }
                offset = chunk_end;
            }
        }
        ngtcp2_ssize written = -1;
        ngtcp2_pkt_info info{};
        auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &info, buffer.data(), size, &written,
                                           NGTCP2_WRITE_STREAM_FLAG_MORE, id, vecs.data(), count, now_ns());
        if (n < 0) {
            // Out of flow-control credit: the stream is skipped for the rest of this flush. The
            // extend_max_stream_data callback notifies once the peer grants more.
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                blocked.push_back(id);
                continue;
            }
            // The write side is shut or the stream is gone: marking it failed removes it from
            // selection, and write_all returns StreamReset.
            if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && pending != nullptr) {
                pending->write_failed = true;
                notify();
                continue;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                if (pending != nullptr && written > 0) {
                    pending->sent += static_cast<std::uint64_t>(written);
                }
                notify();
                continue;
            }
            fail_on(static_cast<int>(n));
            return;
        }
        // sent moves past the bytes ngtcp2 took; notify wakes write_all callers whose target this
        // reaches.
        if (pending != nullptr && written > 0) {
            pending->sent += static_cast<std::uint64_t>(written);
            notify();
        }
        if (n == 0) {
            break;  // nothing more to send now (or congestion limited)
        }
        send_packet(buffer.data(), static_cast<std::size_t>(n));
        ++packets;
    }
    // ngtcp2's pacing needs the send time after a burst; arm_timer then schedules the next
    // deadline (pacing, loss detection, idle).
    ngtcp2_conn_update_pkt_tx_time(conn, now_ns());
    arm_timer();
}

void Impl::arm_timer() {
    // UINT64_MAX means ngtcp2 has no deadline at all.
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    if (expiry == UINT64_MAX) {
        expiry_timer.cancel();
        return;
    }
    const ngtcp2_tstamp now = now_ns();
    expiry_timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    // The handler holds only a weak pointer, so a pending timer does not keep the connection
    // alive. Re-arming or cancelling completes the old wait with an error, which returns here.
    expiry_timer.async_wait([weak = self](std::error_code ec) {
        if (ec) {
            return;
        }
        if (auto connection = weak.lock()) {
            connection->impl().on_expiry();
        }
    });
}

void Impl::on_expiry() {
    if (closed) {
        return;
    }
    // Runs ngtcp2's timer work such as retransmission. An idle timeout comes back as
    // NGTCP2_ERR_IDLE_CLOSE, which fail_on turns into IdleTimeout.
    int rv = ngtcp2_conn_handle_expiry(conn, now_ns());
    if (rv != 0) {
        fail_on(rv);
        return;
    }
    flush();
}

// Setting closing at once makes new accept, read, write and datagram calls fail. notify wakes
// current waiters so they see it. linger holds a strong pointer, keeping the connection alive
// until it has terminated.
void Impl::begin_close() {
    if (closed || closing) {
        return;
    }
    closing = true;
    notify();
    asio::co_spawn(strand, [connection = self.lock()]() { return connection->impl().linger(); }, asio::detached);
}

asio::awaitable<void> Impl::linger() {
    asio::steady_timer limit(strand);
    limit.expires_after(LINGER);
    bool timed_out = false;
    // The handler writes timed_out only on real expiry; the cancel below completes it with an
    // error, so it does nothing then.
    limit.async_wait([this, &timed_out](std::error_code ec) {
        if (!ec) {
            timed_out = true;
            notify();
        }
    });
    auto unacknowledged = [this] {
        return std::any_of(streams.begin(), streams.end(),
                           [](const auto& entry) { return !entry.second.chunks.empty(); });
    };
    // Waits while the handshake is done and some stream still holds unacknowledged chunks, up to
    // LINGER. Before the handshake, or with nothing outstanding, it closes at once.
    while (!closed && !timed_out && handshake_done && unacknowledged()) {
        co_await wait_for_change();
    }
    limit.cancel();
    ngtcp2_connection_close_error close_frame;
    ngtcp2_connection_close_error_default(&close_frame);
    // Application error 0 is the code fail_on on the peer treats as a clean close.
    ngtcp2_connection_close_error_set_application_error(&close_frame, 0, nullptr, 0);
    terminate(QuicErrc::ConnectionClosed, &close_frame);
}

void deliver_packet(const QuicConnectionPtr& connection, std::vector<std::uint8_t> packet,
                    const asio::ip::udp::endpoint& from) {
    // Runs on_packet on the connection's strand; the lambda owns the packet and a strong pointer
    // until then.
    asio::post(connection->get_executor(), [connection, packet = std::move(packet), from] {
        connection->impl().on_packet(packet, from);
    });
}

QuicConnectionPtr make_connection(std::unique_ptr<QuicConnection::Impl> impl) {
    auto* raw = impl.get();
    auto connection = std::make_shared<QuicConnection>(std::move(impl));
    // self is set only once the shared_ptr exists; timers and linger take their pointers from it.
    raw->self = connection;
    return connection;
}

// ---- QuicConnection ----

QuicConnection::QuicConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicConnection::~QuicConnection() = default;

asio::any_io_executor QuicConnection::get_executor() const { return impl_->strand; }
const std::string& QuicConnection::remote_address() const { return impl_->remote_text; }
bool QuicConnection::is_closed() const { return impl_->closed; }

// Waits until the handshake completes or the connection closes; a failure returns the recorded
// cause or, lacking one, "connection closed".
asio::awaitable<std::expected<void, Error>> QuicConnection::handshake() {
    while (!impl_->handshake_done && !impl_->closed) {
        co_await impl_->wait_for_change();
    }
    if (!impl_->handshake_done) {
        co_return std::unexpected(impl_->handshake_failure.value_or(Error("connection closed")));
    }
    co_return std::expected<void, Error>{};
}

namespace {

// Waits for a peer-opened stream of one direction. Queued streams are still handed out until
// close() is called.
asio::awaitable<std::expected<StreamId, std::error_code>> accept_from(Impl& impl, std::deque<StreamId>& queue) {
    while (queue.empty() && !impl.closed && !impl.closing) {
        co_await impl.wait_for_change();
    }
    if (queue.empty()) {
        // Empty after waiting: during linger this is ConnectionClosed, and after termination it is
        // the close reason.
        co_return std::unexpected(impl.closing && !impl.closed ? make_error_code(QuicErrc::ConnectionClosed)
                                                               : impl.closed_error());
    }
    StreamId id = queue.front();
    queue.pop_front();
    // The entry already exists from on_stream_data; announced records that it was handed out.
    impl.streams[id].announced = true;
    co_return id;
}

std::expected<StreamId, std::error_code> open_stream(Impl& impl, bool bidi) {
    if (impl.closed || impl.closing) {
        return std::unexpected(make_error_code(QuicErrc::ConnectionClosed));
    }
    StreamId id = -1;
    // ngtcp2 refuses when the peer's stream limit allows no more; that is reported as
    // StreamUnavailable.
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(impl.conn, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(impl.conn, &id, nullptr);
    if (rv != 0) {
        return std::unexpected(make_error_code(QuicErrc::StreamUnavailable));
    }
    // Created now so write_all finds the stream before any data is exchanged.
    impl.streams[id].announced = true;
    return id;
}

}  // namespace

asio::awaitable<std::expected<StreamId, std::error_code>> QuicConnection::accept_bidi_stream() {
    return accept_from(*impl_, impl_->new_bidi);
}

asio::awaitable<std::expected<StreamId, std::error_code>> QuicConnection::accept_uni_stream() {
    return accept_from(*impl_, impl_->new_uni);
}

std::expected<StreamId, std::error_code> QuicConnection::open_bidi_stream() { return open_stream(*impl_, true); }
std::expected<StreamId, std::error_code> QuicConnection::open_uni_stream() { return open_stream(*impl_, false); }

asio::awaitable<std::expected<std::size_t, std::error_code>> QuicConnection::read_some(
    StreamId id, std::span<std::uint8_t> buffer) {
    Impl& impl = *impl_;
    for (;;) {
        // Once close() is called, reads fail at once, even with data buffered.
        if (impl.closing && !impl.closed) {
            co_return std::unexpected(make_error_code(QuicErrc::ConnectionClosed));
        }
        Impl::Stream* s = impl.stream(id);
        if (s == nullptr) {
            co_return std::unexpected(make_error_code(QuicErrc::StreamUnavailable));
        }
        if (!s->received.empty()) {
            // Copies as much as fits; the rest stays for the next call.
            const std::size_t n = std::min(buffer.size(), s->received.size());
            std::copy_n(s->received.begin(), n, buffer.begin());
            s->received.erase(s->received.begin(), s->received.begin() + static_cast<std::ptrdiff_t>(n));
            if (!impl.closed) {
                // What the application took is credit the peer may use again.
                ngtcp2_conn_extend_max_stream_offset(impl.conn, id, n);
                ngtcp2_conn_extend_max_offset(impl.conn, n);
                impl.flush();
            }
            co_return n;
        }
        // Checked only after the buffer is drained, so data received before a reset is still
        // delivered.
        if (s->reset) {
            co_return std::unexpected(make_error_code(QuicErrc::StreamReset));
        }
        if (s->fin) {
            co_return std::size_t{0};
        }
        // A closed connection with ConnectionClosed reads as end of stream (0); any other reason
        // is returned as an error.
        if (impl.closed) {
            if (impl.close_error == QuicErrc::ConnectionClosed) {
                co_return std::size_t{0};
            }
            co_return std::unexpected(impl.close_error);
        }
        co_await impl.wait_for_change();
    }
}

asio::awaitable<std::expected<void, std::error_code>> QuicConnection::write_all(StreamId id,
                                                                               std::span<const std::uint8_t> bytes) {
    Impl& impl = *impl_;
    Impl::Stream* s = impl.stream(id);
    if (s == nullptr) {
        co_return std::unexpected(make_error_code(QuicErrc::StreamUnavailable));
    }
    if (impl.closed || impl.closing) {
        co_return std::unexpected(make_error_code(QuicErrc::ConnectionClosed));
    }
    if (bytes.empty()) {
        co_return std::expected<void, std::error_code>{};
    }
    // When every earlier chunk is acknowledged, chunks_offset restarts at end; e.g. end 300 with
    // nothing outstanding puts the new chunk at offset 300.
    if (s->chunks.empty()) {
        s->chunks_offset = s->end;
    }
    s->chunks.emplace_back(bytes.begin(), bytes.end());
    s->end += bytes.size();
    // Completes when this write's last byte has been handed to QUIC, not when it is acknowledged;
    // linger covers acknowledgement.
    const std::uint64_t target = s->end;
    impl.flush();
    for (;;) {
        // Looked up again after every wait, since callbacks may have changed the stream meanwhile.
        s = impl.stream(id);
        if (s == nullptr || s->write_failed) {
            co_return std::unexpected(make_error_code(QuicErrc::StreamReset));
        }
        if (s->sent >= target) {
            co_return std::expected<void, std::error_code>{};
        }
        if (impl.closed || impl.closing) {
            co_return std::unexpected(impl.closed ? impl.close_error : make_error_code(QuicErrc::ConnectionClosed));
        }
        co_await impl.wait_for_change();
    }
}

std::optional<std::size_t> QuicConnection::max_datagram_size() const {
    const Impl& impl = *impl_;
    if (impl.conn == nullptr || impl.closed) {
        return std::nullopt;
    }
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(impl.conn);
    if (remote == nullptr || remote->max_datagram_frame_size == 0) {
        return std::nullopt;
    }
    // The peer's limit covers the whole frame: type byte, length, payload.
    std::uint64_t frame = remote->max_datagram_frame_size;
    // e.g. a peer limit of 65535 takes a 4-byte varint, so by_peer is 65535 - 1 - 4 = 65530.
    std::uint64_t by_peer = frame > 1 + varint_len(frame) ? frame - 1 - varint_len(frame) : 0;
    // The packet's own limit: short header (1 + connection id + packet number of up to 4),
    // the AEAD tag, and the frame's type byte and length.
    const std::size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(impl.conn);
    // e.g. a 1200-byte path and 16-byte destination id: overhead 1 + 16 + 4 + 16 + 1 + 2 = 40, so
    // by_packet is 1160.
    const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(impl.conn)->datalen + 4 + 16 + 1 + varint_len(udp);
    std::uint64_t by_packet = udp > overhead ? udp - overhead : 0;
    return static_cast<std::size_t>(std::min(by_peer, by_packet));
}

std::expected<void, std::error_code> QuicConnection::send_datagram(std::span<const std::uint8_t> payload) {
    Impl& impl = *impl_;
    if (impl.closed || impl.closing) {
        return std::unexpected(make_error_code(QuicErrc::ConnectionClosed));
    }
    // nullopt before the peer's parameters are known, or when the peer takes no datagrams, refuses
    // the send.
    auto limit = max_datagram_size();
    if (!limit || payload.size() > *limit) {
        return std::unexpected(make_error_code(QuicErrc::DatagramRefused));
    }
    // Only DATAGRAM_QUEUE wait; a new one pushes out the oldest.
    if (impl.datagrams_out.size() == DATAGRAM_QUEUE) {
        impl.datagrams_out.pop_front();
    }
    impl.datagrams_out.emplace_back(payload.begin(), payload.end());
    // Success means queued and possibly written, not delivered: datagrams are never retransmitted.
    impl.flush();
    return {};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, std::error_code>> QuicConnection::receive_datagram() {
    Impl& impl = *impl_;
    while (impl.datagrams_in.empty() && !impl.closed && !impl.closing) {
        co_await impl.wait_for_change();
    }
    if (impl.datagrams_in.empty()) {
        co_return std::unexpected(impl.closed ? impl.close_error : make_error_code(QuicErrc::ConnectionClosed));
    }
    // Handed out in arrival order.
    auto datagram = std::move(impl.datagrams_in.front());
    impl.datagrams_in.pop_front();
    co_return datagram;
}

void QuicConnection::close() {
    // Runs begin_close on the strand from any thread; shared_from_this keeps the object alive
    // until it does.
    asio::dispatch(impl_->strand, [connection = shared_from_this()] { connection->impl().begin_close(); });
}

}  // namespace zephrane::quic
