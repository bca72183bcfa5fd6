/*
 * Wraps one libopus encoder. create makes it and sets bitrate, in-band FEC and DTX in that order,
 * and the first libopus call that fails becomes an AudioError naming that call. encode turns one
 * interleaved stereo frame into a packet buffer of exactly the bytes written.
 */
#include "codec/opus_encoder.h"

#include <opus/opus.h>

namespace zephrane::codec {
namespace {

// libopus's largest recommended packet; a packet never exceeds it.
constexpr int MAX_PACKET_BYTES = 4000;

}  // namespace

std::string AudioError::to_string() const {
    // opus_strerror describes every unknown code as libopus's "unknown error".
    return "opus error: " + call_ + ": " + opus_strerror(code_);
}

void OpusEncoder::Destroy::operator()(::OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

std::expected<OpusEncoder, AudioError> OpusEncoder::create() {
    int error = OPUS_OK;
    std::unique_ptr<::OpusEncoder, Destroy> state(
        opus_encoder_create(OPUS_SAMPLE_RATE, OPUS_CHANNELS, OPUS_APPLICATION_AUDIO, &error));
    // libopus may report OK yet return no state; that case is reported as OPUS_ALLOC_FAIL, so the
    // error never carries OPUS_OK.
    if (error != OPUS_OK || !state) {
        return std::unexpected(AudioError("opus_encoder_create", error != OPUS_OK ? error : OPUS_ALLOC_FAIL));
    }
    if (int rc = opus_encoder_ctl(state.get(), OPUS_SET_BITRATE(OPUS_BITRATE)); rc != OPUS_OK) {
        return std::unexpected(AudioError("OPUS_SET_BITRATE", rc));
    }
    if (int rc = opus_encoder_ctl(state.get(), OPUS_SET_INBAND_FEC(1)); rc != OPUS_OK) {
        return std::unexpected(AudioError("OPUS_SET_INBAND_FEC", rc));
    }
    if (int rc = opus_encoder_ctl(state.get(), OPUS_SET_DTX(1)); rc != OPUS_OK) {
        return std::unexpected(AudioError("OPUS_SET_DTX", rc));
    }
    return OpusEncoder(std::move(state));
}

std::expected<std::vector<uint8_t>, AudioError> OpusEncoder::encode(std::span<const int16_t> samples) {
    std::vector<uint8_t> packet(MAX_PACKET_BYTES);
    // Samples per channel: 960 interleaved values (480 left/right pairs) give 480, which is 10 ms
    // at 48 kHz; integer division ignores an odd last value.
    const int frame_size = static_cast<int>(samples.size() / OPUS_CHANNELS);
    const opus_int32 length =
        opus_encode(state_.get(), samples.data(), frame_size, packet.data(), MAX_PACKET_BYTES);
    // A negative length is a libopus error code and is passed on unchanged.
    if (length < 0) {
        return std::unexpected(AudioError("opus_encode", length));
    }
    // The buffer starts at the largest packet size and is cut to the bytes actually written.
    packet.resize(static_cast<std::size_t>(length));
    return packet;
}

}  // namespace zephrane::codec
