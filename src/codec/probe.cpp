#include "codec/probe.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "codec/encoder_trial.h"
#include "codec/ffmpeg_video_encoder.h"
#include "common/log.h"

namespace zephrane::codec {
namespace {

const auto& log() {
    static const auto logger_ = logger("zephrane_codec::encoder");
    return logger_;
}

// Once one software back end has opened, no further trials start after this long, so that a
// session's first picture is not held up by trials of every encoder.
constexpr auto TRIALS_LIMIT = std::chrono::seconds(3);

// The first of `backends` that opens, logging each attempt.
std::unique_ptr<VideoEncoder> open_first(std::span<const EncoderBackend> backends, const EncoderConfig& config,
                                         bool announce_probing) {
    for (EncoderBackend backend : backends) {
        if (announce_probing) log()->info("Probing video encoder: {}...", to_string(backend));
        auto encoder = FfmpegVideoEncoder::create(backend, config);
        if (encoder) {
            log()->info("Selected video encoder: {} (codec {})", to_string(backend), codec_of(backend).display());
            return std::move(*encoder);
        }
        log()->debug("  {}: {}", to_string(backend), to_string(encoder.error()));
    }
    return nullptr;
}

// Trials of the software back ends in probe order, up to the first that holds nothing and
// keeps up (or until the trials' time is spent).
std::vector<TrialResult> software_trials(std::span<const EncoderBackend> software, const EncoderConfig& config,
                                         double frame_budget_ms) {
    std::vector<TrialResult> trials;
    const auto started = std::chrono::steady_clock::now();
    for (EncoderBackend backend : software) {
        const bool any_opened = std::ranges::any_of(trials, &TrialResult::opened);
        if (any_opened && std::chrono::steady_clock::now() - started >= TRIALS_LIMIT) break;
        log()->info("Probing video encoder: {}...", to_string(backend));
        trials.push_back(cached_encoder_trial(backend, config));
        const TrialResult& trial = trials.back();
        if (!trial.opened) log()->debug("  {}: {}", to_string(backend), trial.failure);
        if (holds_nothing_and_keeps_up(trial, frame_budget_ms)) break;
    }
    return trials;
}

}  // namespace

std::expected<std::unique_ptr<VideoEncoder>, EncoderError> probe_best_encoder(
    const EncoderConfig& config, std::span<const VideoCodec> codecs) {
    init_ffmpeg();
    std::vector<EncoderBackend> hardware;
    std::vector<EncoderBackend> software;
    for (EncoderBackend backend : probe_candidates(codecs)) {
        (is_software(backend) ? software : hardware).push_back(backend);
    }
    if (auto encoder = open_first(hardware, config, true)) return encoder;
    if (software.empty()) return std::unexpected(EncoderError::no_encoder());

    const double frame_budget_ms = 1000.0 / std::max(config.frame_rate, 1u);
    const std::vector<TrialResult> trials = software_trials(software, config, frame_budget_ms);
    const SoftwareChoice choice = choose_software_encoder(trials, frame_budget_ms);
    if (!choice.chosen) return std::unexpected(EncoderError::no_encoder());
    log()->info("Software video encoder for {}x{}: {}", config.width, config.height, choice.reasons);
    // Should the chosen one fail to open again, the rest follow in probe order.
    std::vector<EncoderBackend> order{*choice.chosen};
    for (EncoderBackend backend : software) {
        if (backend != *choice.chosen) order.push_back(backend);
    }
    if (auto encoder = open_first(order, config, false)) return encoder;
    return std::unexpected(EncoderError::no_encoder());
}

}  // namespace zephrane::codec
