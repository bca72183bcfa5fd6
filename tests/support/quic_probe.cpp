/*
 * Implements the QUIC test client. A State object owns the UDP socket, the GnuTLS session and the
 * ngtcp2 connection, and the calls that wait drive it through State::step. Each step polls the
 * socket until the next ngtcp2 timer or the caller's deadline, feeds received datagrams to ngtcp2,
 * fires due timers and then writes the packets that are owed. ngtcp2 calls back into the same
 * State, passed as user_data, to hand over stream bytes. These wait in control_in or video_in
 * until read_control or read_video consume them and return flow-control credit. Once end() records
 * a reason, stepping, transmitting and closing stop, and failure() keeps that first reason.
 */
#include "support/quic_probe.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <stdexcept>

namespace zephrane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Monotonic nanoseconds, the unit ngtcp2 uses for timestamps and expiry; every ngtcp2 call here
// passes this clock, so expiries compare with it directly.
std::uint64_t timestamp() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace

// ngtcp2 gets a pointer to this as user_data, so it must keep one address for the connection's
// life; the unique_ptr in QuicProbe holds it on the heap, and QuicProbe cannot be copied.
struct QuicProbe::State {
    int fd = -1;
    sockaddr_storage local{};
    // getsockname reads and writes this length, so it starts at the full capacity.
    socklen_t local_len = sizeof local;
    sockaddr_storage remote{};
    // Zero until the constructor copies the resolved address length in.
    socklen_t remote_len = 0;
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_conn* conn = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    bool handshake_done = false;
    // Set only by end(); once true, step, transmit and close return at once.
    bool ended = false;
    std::string failure;

    // -1 until open_control stores the stream id; transmit sends no stream data while it is
    // negative, and on_stream_data never matches it, because stream ids are not negative.
    std::int64_t control = -1;
    // Everything written to the control stream stays here until the end: ngtcp2 reads
    // retransmissions from it.
    std::deque<std::string> sent_chunks;
    // Chunk and byte position of the first control byte not yet handed to ngtcp2; everything
    // before it is ngtcp2's to send and resend.
    std::size_t unsent_chunk = 0;
    std::size_t unsent_offset = 0;
    std::vector<std::uint8_t> control_in;
    // -1 until the first unidirectional stream delivers data; that id is then kept, and other
    // unidirectional streams are ignored.
    std::int64_t video = -1;
    std::vector<std::uint8_t> video_in;

    // Points into local and remote in place, so the path is only valid while this State lives; it
    // is rebuilt for every ngtcp2 call.
    ngtcp2_path path() {
        return {{reinterpret_cast<ngtcp2_sockaddr*>(&local), local_len},
                {reinterpret_cast<ngtcp2_sockaddr*>(&remote), remote_len},
                nullptr};
    }

    // Only the first call records a reason, so a later close or error cannot hide the original
    // cause.
    void end(const std::string& why) {
        if (!ended) {
            ended = true;
            failure = why;
        }
    }

    // Drains the socket without blocking: recv fails when no datagram is left, which ends the
    // loop. The 64 KiB buffer holds any UDP datagram. The first packet ngtcp2 rejects ends the
    // connection and stops reading.
    void receive() {
        std::uint8_t buffer[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) {
                return;
            }
            auto p = path();
            ngtcp2_pkt_info info{};
            int rv = ngtcp2_conn_read_pkt(conn, &p, &info, buffer, static_cast<std::size_t>(n), timestamp());
            if (rv != 0) {
                // DRAINING means the server sent CONNECTION_CLOSE; its error code goes into the
                // failure text.
                if (rv == NGTCP2_ERR_DRAINING) {
                    ngtcp2_connection_close_error error;
                    ngtcp2_conn_get_connection_close_error(conn, &error);
                    end("closed by server (error code " + std::to_string(error.error_code) + ")");
                } else {
                    end(std::string("ngtcp2_conn_read_pkt: ") + ngtcp2_strerror(rv));
                }
                return;
            }
        }
    }

    // Writes up to 64 packets per call. Each packet may carry the next slice of queued control
    // bytes. With no stream given (stream -1, count 0), ngtcp2 still writes ACKs, handshake and
    // control frames. The call returns when ngtcp2 has nothing to write, when the control stream
    // is blocked by flow control, or on error.
    void transmit() {
        if (ended) {
            return;
        }
        std::uint8_t buffer[1500];
        for (int packets = 0; packets < 64; ++packets) {
            ngtcp2_vec vec{};
            std::size_t count = 0;
            std::int64_t stream = -1;
            if (control >= 0 && unsent_chunk < sent_chunks.size()) {
                auto& chunk = sent_chunks[unsent_chunk];
                // Points into the stored string itself. Appending to a deque leaves existing
                // elements in place, so the pointer stays valid.
                vec = {reinterpret_cast<std::uint8_t*>(chunk.data()) + unsent_offset, chunk.size() - unsent_offset};
                count = 1;
                stream = control;
            }
            // Positive only when stream bytes went into the packet, so other values leave the
            // cursor alone.
            ngtcp2_ssize consumed = -1;
            auto p = path();
            ngtcp2_pkt_info info{};
            auto n = ngtcp2_conn_writev_stream(conn, &p, &info, buffer, sizeof buffer, &consumed,
                                               NGTCP2_WRITE_STREAM_FLAG_NONE, stream, count ? &vec : nullptr, count,
                                               timestamp());
            if (n < 0) {
                // Blocked by the server's flow-control limit: the rest waits until credit arrives
                // and a later step transmits again.
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    return;
                }
                end(std::string("ngtcp2_conn_writev_stream: ") + ngtcp2_strerror(static_cast<int>(n)));
                return;
            }
            // Example: with a 10-byte chunk, a packet taking 6 moves the offset to 6; the next,
            // taking 4, reaches 10, so the cursor moves to the next chunk at offset 0.
            if (consumed > 0) {
                unsent_offset += static_cast<std::size_t>(consumed);
                if (unsent_offset == sent_chunks[unsent_chunk].size()) {
                    ++unsent_chunk;
                    unsent_offset = 0;
                }
            }
            // Zero bytes means ngtcp2 has nothing more to send now.
            if (n == 0) {
                return;
            }
            (void)::send(fd, buffer, static_cast<std::size_t>(n), 0);
        }
    }

    // One round: wait for a datagram or the next timer, handle it, send what is due.
    void step(Clock::time_point deadline) {
        if (ended) {
            return;
        }
        const auto expiry = ngtcp2_conn_get_expiry(conn);
        const auto now = timestamp();
        // Waits until the next ngtcp2 timer, or not at all when it is already due.
        auto wait_ns = expiry > now ? expiry - now : 0;
        auto until_deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (until_deadline < 0) {
            until_deadline = 0;
        }
        // The wait is capped by the caller's deadline, so a step never outlasts it.
        wait_ns = std::min<std::uint64_t>(wait_ns, static_cast<std::uint64_t>(until_deadline));
        // poll takes whole milliseconds, so the wait truncates: 1.9 ms becomes 1 ms, and anything
        // under 1 ms becomes 0. An early wake-up finds no timer due and only transmits; the
        // callers loop.
        pollfd pfd{fd, POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(wait_ns / 1000000));
        if (pfd.revents & POLLIN) {
            receive();
        }
        // Expiry is read again because the packets just received may have moved it.
        if (!ended && ngtcp2_conn_get_expiry(conn) <= timestamp()) {
            int rv = ngtcp2_conn_handle_expiry(conn, timestamp());
            if (rv != 0) {
                end(std::string("timer: ") + ngtcp2_strerror(rv));
                return;
            }
        }
        transmit();
    }

    // Steps until count bytes are buffered, the connection ends or the time passes. It then
    // removes and returns at most count bytes. Example: count 100 with 40 buffered at the deadline
    // returns 40 and leaves the buffer empty.
    std::vector<std::uint8_t> take(std::vector<std::uint8_t>& from, std::int64_t stream, std::size_t count,
                                   std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (from.size() < count && !ended && Clock::now() < deadline) {
            step(deadline);
        }
        const std::size_t n = std::min(count, from.size());
        std::vector<std::uint8_t> out(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
        from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
        // The consumed bytes are credited back to both the stream and the connection limits, and
        // transmit sends the updates. A positive n implies a valid stream id, since bytes only
        // enter a buffer under a matching id. After the end nothing is credited.
        if (n > 0 && !ended) {
            ngtcp2_conn_extend_max_stream_offset(conn, stream, n);
            ngtcp2_conn_extend_max_offset(conn, n);
            transmit();
        }
        return out;
    }
};

namespace {

// user_data is the State pointer given to ngtcp2_conn_client_new.
QuicProbe::State* state_of(void* user_data) { return static_cast<QuicProbe::State*>(user_data); }

// Returns 0 without extending any limit; credit is given back only when take consumes the bytes.
// Bidirectional streams other than control are dropped.
int on_stream_data(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                   std::size_t size, void* user_data, void*) {
    auto* s = state_of(user_data);
    if (id == s->control) {
        s->control_in.insert(s->control_in.end(), data, data + size);
    } else if (!ngtcp2_is_bidi_stream(id) && (s->video < 0 || s->video == id)) {
        s->video = id;
        s->video_in.insert(s->video_in.end(), data, data + size);
    }
    return 0;
}

// handshake() polls this flag to stop its loop.
int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    state_of(user_data)->handshake_done = true;
    return 0;
}

// ngtcp2's randomness comes from GnuTLS; the return code is ignored.
void on_rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
}

// Fills a new connection ID of the requested size and its stateless reset token with random bytes.
int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size, void*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, size);
    cid->datalen = size;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

// Lets ngtcp2's GnuTLS layer find the connection from the session pointer set to ref.
ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return state_of(ref->user_data)->conn; }

}  // namespace

// Resolves the host, connects a UDP socket, prepares a TLS 1.3 client session, then creates the
// ngtcp2 client connection over them. Each failure throws runtime_error. Nothing is sent until
// handshake().
QuicProbe::QuicProbe(Options options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // hints leave the family open, so IPv4 or IPv6 may come back; only the first result is used.
    if (::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints, &found) != 0) {
        throw std::runtime_error("cannot resolve " + options.host);
    }
    s.fd = ::socket(found->ai_family, SOCK_DGRAM, 0);
    std::memcpy(&s.remote, found->ai_addr, found->ai_addrlen);
    s.remote_len = found->ai_addrlen;
    ::freeaddrinfo(found);
    // connect fixes the peer, so send and recv need no address; getsockname supplies the local
    // half of the ngtcp2 path.
    if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<sockaddr*>(&s.remote), s.remote_len) != 0 ||
        ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.local), &s.local_len) != 0) {
        throw std::runtime_error("cannot set up the UDP socket");
    }

    gnutls_certificate_allocate_credentials(&s.credentials);
    gnutls_init(&s.session, GNUTLS_CLIENT);
    if (ngtcp2_crypto_gnutls_configure_client_session(s.session) != 0) {
        throw std::runtime_error("ngtcp2_crypto_gnutls_configure_client_session failed");
    }
    // QUIC runs on TLS 1.3 only, so all other versions are removed.
    gnutls_priority_set_direct(s.session, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(s.session, GNUTLS_CRD_CERTIFICATE, s.credentials);
    // With alpn nullopt no ALPN extension is offered.
    if (options.alpn) {
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options.alpn->data()),
                            static_cast<unsigned>(options.alpn->size())};
        gnutls_alpn_set_protocols(s.session, &alpn, 1, 0);
    }
    s.ref = {conn_of, &s};
    gnutls_session_set_ptr(s.session, &s.ref);

    // The ngtcp2_crypto helpers handle packet protection and TLS data; the last four entries are
    // this file's own handlers.
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.recv_stream_data = on_stream_data;
    callbacks.handshake_completed = on_handshake_completed;
    callbacks.rand = on_rand;
    callbacks.get_new_connection_id = on_new_connection_id;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    // A handshake not completed in 8 seconds fails inside ngtcp2, even if the caller's limit is
    // longer.
    settings.handshake_timeout = 8ULL * NGTCP2_SECONDS;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Allows the server 4 unidirectional streams, 256 KiB per stream, 1 MiB for the whole
    // connection and a 60 s idle timeout; with datagrams off, a zero frame size advertises no
    // DATAGRAM support.
    params.initial_max_streams_uni = 4;
    params.initial_max_stream_data_bidi_local = 256 * 1024;
    params.initial_max_stream_data_uni = 256 * 1024;
    params.initial_max_data = 1024 * 1024;
    params.max_idle_timeout = 60ULL * NGTCP2_SECONDS;
    params.max_datagram_frame_size = options.datagrams ? 1200 : 0;

    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    // Random IDs: a 16-byte destination ID for the server and an 8-byte source ID for this side.
    dcid.datalen = 16;
    scid.datalen = 8;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    auto p = s.path();
    if (ngtcp2_conn_client_new(&s.conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                               nullptr, &s) != 0) {
        throw std::runtime_error("ngtcp2_conn_client_new failed");
    }
    // Binds the TLS session to the connection; the crypto callbacks reach it through this handle.
    ngtcp2_conn_set_tls_native_handle(s.conn, s.session);
}

// close() sends CONNECTION_CLOSE unless the connection already ended; then the connection,
// session, credentials and socket are freed.
QuicProbe::~QuicProbe() {
    close();
    State& s = *state_;
    ngtcp2_conn_del(s.conn);
    gnutls_deinit(s.session);
    gnutls_certificate_free_credentials(s.credentials);
    ::close(s.fd);
}

bool QuicProbe::handshake(std::chrono::milliseconds limit) {
    State& s = *state_;
    const auto deadline = Clock::now() + limit;
    // The first transmit sends the Initial packet; without it the loop would only wait.
    s.transmit();
    while (!s.handshake_done && !s.ended && Clock::now() < deadline) {
        s.step(deadline);
    }
    if (!s.handshake_done && !s.ended) {
        s.end("handshake timed out");
    }
    // True only for a finished handshake on a connection that has not ended since.
    return s.handshake_done && !s.ended;
}

const std::string& QuicProbe::failure() const { return state_->failure; }
bool QuicProbe::closed() const { return state_->ended; }

// On success ngtcp2 writes the new stream id into control, enabling transmit to send queued
// chunks.
bool QuicProbe::open_control() {
    return ngtcp2_conn_open_bidi_stream(state_->conn, &state_->control, nullptr) == 0;
}

// Copies the bytes into a new chunk and sends what flow control allows now; the rest goes on later
// steps. Chunks queued before open_control wait until the stream exists.
void QuicProbe::send_control(const std::vector<std::uint8_t>& bytes) {
    state_->sent_chunks.emplace_back(bytes.begin(), bytes.end());
    state_->transmit();
}

// Keeps stepping until the time passes or the connection ends, so ACKs and timers are handled even
// with nothing to read.
void QuicProbe::run_for(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    while (!state_->ended && Clock::now() < deadline) {
        state_->step(deadline);
    }
}

std::vector<std::uint8_t> QuicProbe::read_control(std::size_t count, std::chrono::milliseconds limit) {
    return state_->take(state_->control_in, state_->control, count, limit);
}

// First waits for the video stream to appear, then spends only the time left on reading. If none
// is left, take does not step and returns what is buffered, possibly nothing.
std::vector<std::uint8_t> QuicProbe::read_video(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (state_->video < 0 && !state_->ended && Clock::now() < deadline) {
        state_->step(deadline);
    }
    return state_->take(state_->video_in, state_->video, count,
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Counts bytes received but not yet taken; no credit has been returned for them.
std::size_t QuicProbe::video_buffered() const { return state_->video_in.size(); }

// Sends one CONNECTION_CLOSE with application error code 0 without waiting for a reply, then marks
// the connection ended so later calls stop.
void QuicProbe::close() {
    State& s = *state_;
    if (s.ended) {
        return;
    }
    std::uint8_t buffer[1500];
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
    auto p = s.path();
    ngtcp2_pkt_info info{};
    auto n = ngtcp2_conn_write_connection_close(s.conn, &p, &info, buffer, sizeof buffer, &error, timestamp());
    if (n > 0) {
        (void)::send(s.fd, buffer, static_cast<std::size_t>(n), 0);
    }
    s.end("closed by the probe");
}

}  // namespace zephrane::test
