#pragma once
// The session's sound through SDL audio: each Opus packet decoded with libopus and queued on
// the output device. Kept short: a packet that arrives while more than MAX_QUEUED is still
// waiting to be played is dropped, so the sound never lags behind the picture.
#include "common/error.h"
#include "protocol/messages.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

namespace zephrane::client::viewer {

class AudioPlayer {
public:
    static constexpr std::chrono::milliseconds MAX_QUEUED{100};

    AudioPlayer();
    AudioPlayer(AudioPlayer&&) noexcept;
    AudioPlayer& operator=(AudioPlayer&&) noexcept;
    ~AudioPlayer();

    enum class Outcome { Played, Dropped };
    // Decodes and queues one packet. The device opens with the first packet (and again when
    // the rate or channel count changes). A packet that does not decode is dropped; only a
    // device that cannot open is an error.
    std::expected<Outcome, Error> play(const protocol::AudioChunk& chunk);
    // Sound queued and not yet played.
    std::chrono::milliseconds queued() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zephrane::client::viewer
