/*
 * Writes sine tones as 48 kHz stereo 16-bit WAV files, decodes Opus packets into interleaved
 * 16-bit samples, and measures decoded sound by zero-crossing pitch, Goertzel power and peak. The
 * WAV header is written field by field in little-endian order through the two put helpers.
 * OpusPacketDecoder keeps one libopus decoder for all its decode calls, so consecutive packets of
 * a stream share decoder state. dominant_frequency uses peak to tell silence apart before
 * dividing.
 */
#include "support/tone.h"

#include <opus/opus.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace zephrane::test {
namespace {

// Lowest byte first, as RIFF wants: 48000 (0x0000BB80) goes out as 80 BB 00 00.
void put_u32(std::ofstream& out, uint32_t value) {
    const char bytes[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
    out.write(bytes, 4);
}

void put_u16(std::ofstream& out, uint16_t value) {
    const char bytes[2] = {char(value), char(value >> 8)};
    out.write(bytes, 2);
}

}  // namespace

void write_tone_wav(const std::filesystem::path& path, double frequency, double seconds, double amplitude) {
    constexpr uint32_t rate = 48000;
    // The frame count is truncated: 0.5 s gives 24000 frames, and with 4 bytes per frame (two
    // 16-bit channels) 96000 data bytes.
    const auto frames = static_cast<uint32_t>(seconds * rate);
    const uint32_t data_bytes = frames * 4;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write("RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes: 4 for "WAVE", 24 for the fmt chunk
    // with its header, 8 for the data chunk header, then the samples.
    put_u32(out, 36 + data_bytes);
    out.write("WAVEfmt ", 8);
    // A 16-byte fmt chunk, then channels 2, the rate, byte rate 48000 * 4 = 192000, block align 4
    // and 16 bits per sample.
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, 2);
    put_u32(out, rate);
    put_u32(out, rate * 4);
    put_u16(out, 4);
    put_u16(out, 16);
    out.write("data", 4);
    put_u32(out, data_bytes);
    for (uint32_t i = 0; i < frames; ++i) {
        const double value = std::sin(2 * std::numbers::pi * frequency * i / rate) * amplitude * 32767;
        // The sample is rounded to int16 and then taken as uint16, so put_u16 writes its
        // two's-complement bytes: -1 becomes 0xFFFF.
        const auto sample = static_cast<uint16_t>(static_cast<int16_t>(frequency == 0 ? 0 : std::lround(value)));
        put_u16(out, sample);
        put_u16(out, sample);
    }
    // A stream's failure state stays set, so this one check also covers a failed open or any
    // earlier write.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// The deleter is given up front so that reset can install the decoder and a null pointer is still
// a valid state.
OpusPacketDecoder::OpusPacketDecoder() : decoder_(nullptr, opus_decoder_destroy) {
    int error = 0;
    decoder_.reset(opus_decoder_create(48000, 2, &error));
    if (error != OPUS_OK || !decoder_) {
        throw std::runtime_error(std::string("opus_decoder_create: ") + opus_strerror(error));
    }
}

std::vector<int16_t> OpusPacketDecoder::decode(std::span<const uint8_t> packet) {
    // 5760 frames is 120 ms at 48 kHz, the longest an Opus packet can hold, times two interleaved
    // channels.
    std::vector<int16_t> pcm(5760 * 2);
    // The last argument 0 asks for normal decoding, not forward error correction data.
    const int frames = opus_decode(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(),
                                   5760, 0);
    if (frames < 0) {
        throw std::runtime_error(std::string("opus_decode: ") + opus_strerror(frames));
    }
    // opus_decode returns frames per channel: a 20 ms packet gives 960 frames, so 1920 samples are
    // kept.
    pcm.resize(static_cast<std::size_t>(frames) * 2);
    return pcm;
}

// Only even indexes, the left channel, are read, and 0 counts as non-negative. A sine crosses zero
// twice per period: 440 Hz over 48000 frames gives about 880 crossings, 880 / 2 * 48000 / 48000 =
// 440.
double dominant_frequency(std::span<const int16_t> stereo, int sample_rate) {
    std::size_t crossings = 0;
    const std::size_t frames = stereo.size() / 2;
    for (std::size_t i = 1; i < frames; ++i) {
        if ((stereo[2 * (i - 1)] < 0) != (stereo[2 * i] < 0)) {
            ++crossings;
        }
    }
    // peak looks at both channels, and the frames check keeps the division below from dividing by
    // zero.
    if (frames == 0 || peak(stereo) == 0) {
        return 0;
    }
    return static_cast<double>(crossings) / 2.0 * sample_rate / static_cast<double>(frames);
}

double tone_power(std::span<const int16_t> stereo, double frequency, int sample_rate) {
    const std::size_t frames = stereo.size() / 2;
    if (frames == 0) {
        return 0;
    }
    // The Goertzel coefficient 2·cos(2πf/rate); for f near 0 it approaches 2.
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / sample_rate);
    double previous = 0;
    double before = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        // The recurrence s[n] = x[n] + c·s[n-1] − s[n-2], with previous holding s[n-1] and before
        // s[n-2].
        const double current = stereo[2 * i] + coefficient * previous - before;
        before = previous;
        previous = current;
    }
    // The squared magnitude at that frequency. For a sine of amplitude A it is about (A·N/2)², so
    // dividing by N² gives A²/4: 16,000,000 for A = 8000.
    const double power = previous * previous + before * before - coefficient * previous * before;
    return power / (static_cast<double>(frames) * static_cast<double>(frames));
}

// Widening to int before abs matters: −32768 has no positive int16 counterpart.
int peak(std::span<const int16_t> samples) {
    int best = 0;
    for (int16_t sample : samples) {
        best = std::max(best, std::abs(static_cast<int>(sample)));
    }
    return best;
}

}  // namespace zephrane::test
