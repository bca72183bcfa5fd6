#pragma once
// Sound for tests and benchmarks: sine tones as WAV files, Opus packets decoded with libopus,
// and the pitch of decoded sound.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct OpusDecoder;

namespace zephrane::test {

// A 48 kHz stereo 16-bit WAV file of a sine at `frequency` (0: digital silence).
void write_tone_wav(const std::filesystem::path& path, double frequency, double seconds, double amplitude = 0.5);

// Decodes 48 kHz stereo Opus packets, one after another, into interleaved 16-bit samples.
// Throws when libopus refuses a packet.
class OpusPacketDecoder {
public:
    OpusPacketDecoder();
    std::vector<int16_t> decode(std::span<const uint8_t> packet);

private:
    std::unique_ptr<::OpusDecoder, void (*)(::OpusDecoder*)> decoder_;
};

// The frequency of the left channel of interleaved stereo samples, from its zero crossings;
// 0 for silence.
double dominant_frequency(std::span<const int16_t> stereo, int sample_rate = 48000);

// The power of the left channel at `frequency` (Goertzel), per sample: about A²/4 for a
// sine of amplitude A at that frequency, near 0 for one far from it.
double tone_power(std::span<const int16_t> stereo, double frequency, int sample_rate = 48000);

// The largest absolute sample value.
int peak(std::span<const int16_t> samples);

}  // namespace zephrane::test
