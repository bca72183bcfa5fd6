#pragma once
// Choosing the video encoder for a session: the first hardware back end, in probe order, that
// encodes a codec the client accepts and opens on this machine; without one, the software back
// end that a short trial at the session's size shows to hold no pictures and keep up.
#include <expected>
#include <memory>
#include <span>

#include "codec/encoder_backend.h"
#include "codec/encoder_config.h"
#include "codec/video_encoder.h"

namespace zephrane::codec {

// Tries the hardware back ends of probe_candidates(codecs) in order and returns the first that
// opens, ready to encode. When none does, the software candidates are tried with a short trial
// encode each (kept per size, see encoder_trial.h) and chosen by choose_software_encoder; the
// reasons are logged at info. An empty codec list accepts any codec. NoEncoder when none
// opens. Back ends that fail are logged at debug only.
std::expected<std::unique_ptr<VideoEncoder>, EncoderError> probe_best_encoder(
    const EncoderConfig& config, std::span<const VideoCodec> codecs);

}  // namespace zephrane::codec
