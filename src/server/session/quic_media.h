#pragma once
// Media over QUIC: video on one server-opened unidirectional stream (an 18-byte header and
// the packet per frame), audio in unreliable datagrams. Control messages stay on the
// control stream.
#include "common/error.h"
#include "protocol/messages.h"
#include "quic/quic_connection.h"
#include "server/session/captured_frame.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

namespace zephrane::server {

// The QUIC connection of a session and the send side of its video stream.
struct QuicPlanes {
    quic::QuicConnectionPtr connection;
    quic::StreamId video = -1;
};

// Opens the session's video stream; the error carries the connection's as its cause.
std::expected<QuicPlanes, Error> open_quic_planes(quic::QuicConnectionPtr connection);

// Writes the frame's record; waits while the client's flow control holds the stream.
// Errors: "failed to write QUIC video header" / "failed to write QUIC video frame data",
// with the stream's error as the cause.
asio::awaitable<std::expected<void, Error>> send_video_frame_quic(const QuicPlanes& planes,
                                                                  const CapturedFrame& frame);

// A warning that repeats at most once per interval: the first occurrence is logged at once,
// later ones are counted and reported with the next line that is due.
class ThrottledWarning {
public:
    using Clock = std::chrono::steady_clock;
    explicit ThrottledWarning(Clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}

    // nullopt while the warning is held back; otherwise the number of occurrences held back
    // since the last line (0 the first time).
    std::optional<std::uint64_t> occur(Clock::time_point now = Clock::now());

private:
    Clock::duration interval_;
    std::optional<Clock::time_point> last_;
    std::uint64_t held_back_ = 0;
};

// Sends audio chunks as datagrams. Never fails toward the session: a chunk that cannot go is
// dropped with a warning, and each kind of warning repeats at most every 10 seconds with
// the number of chunks dropped in between (a peer without datagrams would otherwise cost a
// log line per chunk, 50 a second).
class AudioDatagramSender {
public:
    explicit AudioDatagramSender(quic::QuicConnectionPtr connection) : connection_(std::move(connection)) {}
    void send(const protocol::AudioChunk& chunk);

private:
    quic::QuicConnectionPtr connection_;
    ThrottledWarning unsupported_;
    ThrottledWarning oversized_;
    ThrottledWarning failed_;
};

}  // namespace zephrane::server
