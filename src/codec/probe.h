#pragma once
// Choosing the video encoder for a session: the first back end, hardware before software,
// that encodes a codec the client accepts and opens on this machine.
#include <expected>
#include <memory>
#include <span>

#include "codec/encoder_backend.h"
#include "codec/encoder_config.h"
#include "codec/video_encoder.h"

namespace zephrane::codec {

// Tries probe_candidates(codecs) in order and returns the first that opens, ready to encode.
// An empty codec list accepts any codec. NoEncoder when none opens. Back ends that fail are
// logged at debug only.
std::expected<std::unique_ptr<VideoEncoder>, EncoderError> probe_best_encoder(
    const EncoderConfig& config, std::span<const VideoCodec> codecs);

}  // namespace zephrane::codec
