/*
 * Sends a session's media over QUIC: open_quic_planes opens the video stream once,
 * send_video_frame_quic writes each frame as a header followed by its data, and
 * AudioDatagramSender turns audio chunks into datagrams, dropping those that cannot go. Each of
 * its three drop reasons has its own ThrottledWarning, so one kind of failure never holds back the
 * warnings of another.
 */
#include "server/session/quic_media.h"

#include "common/log.h"
#include "protocol/quic_media.h"

namespace zephrane::server {
namespace {

auto transport_log() { return logger("zephrane_server::transport"); }

std::string dropped_since(std::uint64_t held_back) {
    // For 3 held back this gives " (3 more dropped since the last warning)"; for 0 the suffix is
    // empty.
    return held_back == 0 ? std::string() : " (" + std::to_string(held_back) + " more dropped since the last warning)";
}

}  // namespace

std::expected<QuicPlanes, Error> open_quic_planes(quic::QuicConnectionPtr connection) {
    auto video = connection->open_uni_stream();
    if (!video) {
        return std::unexpected(Error("failed to open QUIC video stream", Error(video.error().message())));
    }
    return QuicPlanes{std::move(connection), *video};
}

asio::awaitable<std::expected<void, Error>> send_video_frame_quic(const QuicPlanes& planes,
                                                                  const CapturedFrame& frame) {
    const auto header = protocol::encode_video_record_header({
        .codec = frame.codec,
        .keyframe = frame.is_keyframe,
        .width = frame.width,
        .height = frame.height,
        .timestamp_us = frame.timestamp_us,
        .length = static_cast<std::uint32_t>(frame.data.size()),
    });
    // Two writes per frame; the header's length field, taken as 32 bits, tells the client how many
    // data bytes follow.
    auto written = co_await planes.connection->write_all(planes.video, header);
    if (!written) {
        co_return std::unexpected(Error("failed to write QUIC video header", Error(written.error().message())));
    }
    written = co_await planes.connection->write_all(planes.video, frame.data);
    if (!written) {
        co_return std::unexpected(Error("failed to write QUIC video frame data", Error(written.error().message())));
    }
    co_return std::expected<void, Error>{};
}

std::optional<std::uint64_t> ThrottledWarning::occur(Clock::time_point now) {
    // With the 10 s default, calls at 0 s, 3 s and 6 s return 0, nullopt and nullopt; a call at 12
    // s returns 2 and starts a new interval from 12 s.
    if (last_ && now - *last_ < interval_) {
        ++held_back_;
        return std::nullopt;
    }
    last_ = now;
    return std::exchange(held_back_, 0);
}

void AudioDatagramSender::send(const protocol::AudioChunk& chunk) {
    const std::size_t total = protocol::AUDIO_DATAGRAM_HEADER_LEN + chunk.data.size();
    // Asked before every chunk: the peer's limit may change during the connection.
    auto maximum = connection_->max_datagram_size();
    // No maximum is taken to mean that the peer supports no datagrams.
    if (!maximum) {
        if (auto held_back = unsupported_.occur()) {
            transport_log()->warn("dropping audio datagram: peer does not support QUIC datagrams{}",
                                  dropped_since(*held_back));
        }
        return;
    }
    // The size check covers the datagram header as well as the sound data.
    if (total > *maximum) {
        if (auto held_back = oversized_.occur()) {
            transport_log()->warn("dropping audio datagram: {} bytes exceeds negotiated max datagram size {}{}", total,
                                  *maximum, dropped_since(*held_back));
        }
        return;
    }
    auto datagram = protocol::encode_audio_datagram(chunk.sample_rate, chunk.channels, chunk.data);
    if (auto sent = connection_->send_datagram(datagram); !sent) {
        if (auto held_back = failed_.occur()) {
            transport_log()->warn("failed to send audio datagram: {}{}", sent.error().message(),
                                  dropped_since(*held_back));
        }
    }
}

}  // namespace zephrane::server
