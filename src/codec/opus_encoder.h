#pragma once
// The session's sound as Opus: one libopus encoder at 48 kHz stereo, general-audio mode,
// 32 kbit/s with in-band forward error correction and discontinuous transmission.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct OpusEncoder;

namespace zephrane::codec {

inline constexpr int OPUS_SAMPLE_RATE = 48000;
inline constexpr int OPUS_CHANNELS = 2;
inline constexpr int OPUS_BITRATE = 32000;

// A failed libopus call: "opus error: <call>: <libopus's description of the code>".
class AudioError {
public:
    AudioError(std::string call, int code) : call_(std::move(call)), code_(code) {}
    const std::string& call() const { return call_; }
    int code() const { return code_; }
    std::string to_string() const;

private:
    std::string call_;
    int code_;
};

class OpusEncoder {
public:
    static std::expected<OpusEncoder, AudioError> create();

    // Encodes one frame of interleaved left/right 16-bit samples (2.5 to 60 ms at 48 kHz);
    // the packet bytes.
    std::expected<std::vector<uint8_t>, AudioError> encode(std::span<const int16_t> samples);

private:
    struct Destroy {
        void operator()(::OpusEncoder* encoder) const;
    };
    explicit OpusEncoder(std::unique_ptr<::OpusEncoder, Destroy> state) : state_(std::move(state)) {}

    std::unique_ptr<::OpusEncoder, Destroy> state_;
};

}  // namespace zephrane::codec
