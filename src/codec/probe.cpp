#include "codec/probe.h"

#include "codec/ffmpeg_video_encoder.h"
#include "common/log.h"

namespace zephrane::codec {

std::expected<std::unique_ptr<VideoEncoder>, EncoderError> probe_best_encoder(
    const EncoderConfig& config, std::span<const VideoCodec> codecs) {
    static const auto log = logger("zephrane_codec::encoder");
    init_ffmpeg();
    for (EncoderBackend backend : probe_candidates(codecs)) {
        log->info("Probing video encoder: {}...", to_string(backend));
        auto encoder = FfmpegVideoEncoder::create(backend, config);
        if (encoder) {
            log->info("Selected video encoder: {} (codec {})", to_string(backend),
                      codec_of(backend).display());
            return std::unique_ptr<VideoEncoder>(std::move(*encoder));
        }
        log->debug("  {}: {}", to_string(backend), to_string(encoder.error()));
    }
    return std::unexpected(EncoderError::no_encoder());
}

}  // namespace zephrane::codec
