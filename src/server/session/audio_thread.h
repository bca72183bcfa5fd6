#pragma once
// The audio worker of a session: records the monitor of the session's null sink in 20 ms
// blocks, skips pure digital silence, encodes the rest as Opus and hands each packet to the
// session loop until it is stopped, the record stream fails, or the loop is gone. The sink
// belongs to the session (see session_sound.h); this thread only finds or loads it.
#include "protocol/messages.h"
#include "server/session/channel.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zephrane::server {

struct AudioSettings {
    std::string session_id;
    // The session's user (its owner) and runtime directory, where its sound server lives.
    std::optional<std::string> user;
    std::string runtime_dir;
};

// One block: 960 frames of 2 channels of 16-bit samples, 20 ms at 48 kHz.
inline constexpr std::size_t AUDIO_BLOCK_BYTES = 3840;

// Whether every sample of the block is zero.
bool is_digital_silence(std::span<const int16_t> samples);

// The thread's body; returns when the thread ends.
void audio_capture_thread(AudioSettings settings, BoundedSender<protocol::AudioChunk> chunks,
                          OneShotReceiver<StopSignal> stop);

}  // namespace zephrane::server
