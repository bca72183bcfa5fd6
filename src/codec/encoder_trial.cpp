#include "codec/encoder_trial.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "codec/ffmpeg_video_encoder.h"

namespace zephrane::codec {
namespace {

using Clock = std::chrono::steady_clock;

// Enough pictures to see an encoder that holds a few back, and to time some after the first
// (which opens the stream and is usually the slowest); no trial encodes for longer than this.
constexpr int MAX_PICTURES = 8;
constexpr int MIN_TIMED_PICTURES = 3;
constexpr auto TIME_LIMIT = std::chrono::milliseconds(1000);

// Picture `index` of a desktop-like scene that changes every picture: a soft gradient, text-like
// stripes and a block that moves, in the capture's BGR0 layout.
void paint_trial_picture(std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                         std::uint32_t index) {
    const std::uint32_t block_x = (index * 24) % std::max(width, 1u);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = pixels.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = row + std::size_t{x} * 4;
            const bool stripe = (y / 2) % 9 < 2 && ((x * 7 + y * 3 + index) % 13) < 6;
            const bool block = x >= block_x && x < block_x + width / 8 && y > height / 3 && y < height / 2;
            const auto shade = static_cast<std::uint8_t>((x + y) * 255 / std::max(width + height, 1u));
            p[0] = block ? 40 : stripe ? 20 : shade;
            p[1] = block ? 200 : stripe ? 20 : static_cast<std::uint8_t>(shade / 2 + 60);
            p[2] = block ? 240 : stripe ? 20 : static_cast<std::uint8_t>(200 - shade / 2);
            p[3] = 0;
        }
    }
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using TrialKey = std::tuple<EncoderBackend, std::uint32_t, std::uint32_t, std::uint32_t, std::optional<std::string>,
                            std::optional<std::string>, std::optional<std::uint8_t>>;

}  // namespace

TrialResult run_encoder_trial(EncoderBackend backend, const EncoderConfig& config) {
    return run_encoder_trial(backend, config, tuning_for(backend, config));
}

TrialResult run_encoder_trial(EncoderBackend backend, const EncoderConfig& config, Tuning tuning) {
    TrialResult result;
    result.backend = backend;
    tuning.log_line.reset();  // a trial is not the encoder the session gets
    auto encoder = FfmpegVideoEncoder::create(backend, config, tuning, EncoderAnnouncement::Quiet);
    if (!encoder) {
        result.failure = to_string(encoder.error());
        return result;
    }
    result.opened = true;
    std::vector<std::uint8_t> pixels(std::size_t{config.width} * config.height * 4);
    const PixelView view{pixels.data(), config.width, config.height, config.width * 4, 4, true};
    std::optional<int> first_packet_at;
    std::vector<double> times;
    const auto started = Clock::now();
    for (int index = 0; index < MAX_PICTURES; ++index) {
        paint_trial_picture(pixels, config.width, config.height, static_cast<std::uint32_t>(index));
        const auto before = Clock::now();
        auto packets = (*encoder)->encode_pixels(view, static_cast<std::uint64_t>(index), index == 0);
        times.push_back(milliseconds(Clock::now() - before));
        if (!packets) {
            result.opened = false;
            result.failure = to_string(packets.error());
            return result;
        }
        if (!packets->empty() && !first_packet_at) first_packet_at = index;
        const bool enough = first_packet_at && static_cast<int>(times.size()) > MIN_TIMED_PICTURES;
        if (enough || Clock::now() - started >= TIME_LIMIT) break;
    }
    result.frames_held = first_packet_at.value_or(static_cast<int>(times.size()));
    result.held_all = !first_packet_at;
    // The first picture opens the stream (a key frame, buffers set up): time the rest when any.
    const auto timed = times.size() > 1 ? std::span(times).subspan(1) : std::span(times);
    double sum = 0;
    for (double t : timed) sum += t;
    result.ms_per_frame = sum / static_cast<double>(timed.size());
    return result;
}

TrialResult cached_encoder_trial(EncoderBackend backend, const EncoderConfig& config) {
    // Shared by every session's capture thread. Trials run under the lock on purpose: two at
    // once would compete for the cores and both measure too slow.
    static std::mutex mutex;
    static std::map<TrialKey, TrialResult> kept;
    const TrialKey key{backend,        config.width,        config.height, config.frame_rate,
                       config.preset,  config.extra_params, config.crf};
    std::lock_guard lock(mutex);
    if (auto found = kept.find(key); found != kept.end()) return found->second;
    TrialResult result = run_encoder_trial(backend, config);
    kept.emplace(key, result);
    return result;
}

}  // namespace zephrane::codec
