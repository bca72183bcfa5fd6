// Encoder throughput and latency on desktop-like pictures for each software back end, with
// the plain option tables as the baseline, measured in the same run. Also times the probe.
//
//   codec_bench [frames] [--dense] [WxH ...]   (defaults: 90 frames, 1280x720 and 1920x1080)
//
// --dense replaces the desktop by scrolling fine detail (a photo or video on screen), the hard
// case for an encoder; "all-cores" then shows why VP8 is kept on one thread.
//
// Variants: "plain" is the option table without the real-time settings and with FFmpeg's
// default thread count; "realtime" adds the real-time settings; "shipped" is tuning_for as it
// is (real-time settings and each back end's thread count); "all-cores" forces thread count
// 0. fps: frames encoded back to back, divided by the time spent in encode_frame and in the
// final flush (encoders that work in their own threads finish their backlog there). "held":
// frames that went in before the first packet came out, back to back, and "paced" the same at
// 30 frames per second like the capture loop.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/encoder.h"
#include "common/rgba_frame.h"

using namespace zephrane;
using namespace zephrane::codec;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A desktop: flat panels with rows of "text" (random dark glyph blocks), a scrolling text
// pane and a window being dragged across.
bool g_dense = false;

class Desktop {
public:
    Desktop(std::uint32_t width, std::uint32_t height)
        : frame_{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)} {
        std::mt19937 rng(7);
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                if (g_dense) {
                    const auto v = static_cast<std::uint8_t>(rng() % 4 == 0 ? 40 : 240);
                    put(base_, x, y, v, static_cast<std::uint8_t>(v ^ (x & 31)), v);
                    continue;
                }
                bool glyph = (y % 18) < 12 && (rng() % 3 == 0) && (x / 7) % 9 != 0;
                std::uint8_t v = glyph ? 40 : (x < width / 3 ? 235 : 250);
                put(base_, x, y, v, v, glyph ? v : 245);
            }
        }
    }

    const RgbaFrame& next() {
        frame_.data = base_.empty() ? frame_.data : base_;
        const std::uint32_t w = frame_.width, h = frame_.height;
        // Scroll the left third by 3 rows per frame.
        const std::size_t row = std::size_t{w} * 4;
        const std::uint32_t shift = (index_ * 3) % h;
        for (std::uint32_t y = 0; y < h; ++y) {
            std::memcpy(&frame_.data[y * row], &base_[((y + shift) % h) * row], row / 3);
        }
        // A 400x300 window moving diagonally.
        const std::uint32_t wx = (index_ * 11) % (w - 400), wy = (index_ * 5) % (h - 300);
        for (std::uint32_t y = wy; y < wy + 300; ++y) {
            for (std::uint32_t x = wx; x < wx + 400; ++x) {
                bool title = y < wy + 24;
                std::uint8_t shade = title ? 60 : static_cast<std::uint8_t>(200 + (x - wx) / 8);
                std::memcpy(&frame_.data[(std::size_t{y} * w + x) * 4],
                            std::array<std::uint8_t, 4>{shade, shade, 220, 255}.data(), 4);
            }
        }
        ++index_;
        return frame_;
    }

private:
    void put(std::vector<std::uint8_t>& data, std::uint32_t x, std::uint32_t y, std::uint8_t r,
             std::uint8_t g, std::uint8_t b) {
        if (data.empty()) data.resize(frame_.data.size());
        std::uint8_t* p = &data[(std::size_t{y} * frame_.width + x) * 4];
        p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }

    RgbaFrame frame_;
    std::vector<std::uint8_t> base_;
    std::uint32_t index_ = 0;
};

// The option table without the real-time additions and with FFmpeg's default thread count.
Tuning plain(EncoderBackend backend, const EncoderConfig& config) {
    Tuning tuning = tuning_for(backend, config);
    std::erase_if(tuning.options, [](const auto& option) {
        return option.first == "tune" || option.first == "deadline" ||
               option.first == "cpu-used" || option.first == "lag-in-frames";
    });
    tuning.thread_count.reset();
    tuning.log_line.reset();
    return tuning;
}

struct Result {
    double open_ms = 0, fps = 0;
    int held = -1, held_paced = -1;
    std::size_t bytes = 0;
};

// Frames sent before the first packet, at 30 frames per second; -1 if none within `frames`.
int held_when_paced(EncoderBackend backend, const EncoderConfig& config, const Tuning& tuning,
                    int frames) {
    auto encoder = FfmpegVideoEncoder::create(backend, config, tuning);
    if (!encoder) return -1;
    Desktop desktop(config.width, config.height);
    for (int i = 0; i < frames; ++i) {
        const RgbaFrame& frame = desktop.next();
        const auto start = Clock::now();
        auto packets = (*encoder)->encode_frame(frame.data, static_cast<std::uint64_t>(i), false);
        if (!packets) return -1;
        if (!packets->empty()) return i;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(33));
    }
    return -1;
}

Result run(EncoderBackend backend, const EncoderConfig& config, const Tuning& tuning,
           int frames) {
    Result result;
    const auto opening = Clock::now();
    auto encoder = FfmpegVideoEncoder::create(backend, config, tuning);
    result.open_ms = ms_since(opening);
    if (!encoder) {
        std::fprintf(stderr, "%s: %s\n", std::string(to_string(backend)).c_str(),
                     to_string(encoder.error()).c_str());
        return result;
    }
    Desktop desktop(config.width, config.height);
    double encode_ms = 0;
    for (int i = 0; i < frames; ++i) {
        const RgbaFrame& frame = desktop.next();
        const auto start = Clock::now();
        auto packets = (*encoder)->encode_frame(frame.data, static_cast<std::uint64_t>(i), false);
        encode_ms += ms_since(start);
        if (!packets) return result;
        if (!packets->empty() && result.held < 0) result.held = i;
        for (const auto& p : *packets) result.bytes += p.data.size();
    }
    const auto flushing = Clock::now();
    auto rest = (*encoder)->flush();
    encode_ms += ms_since(flushing);
    if (rest) {
        for (const auto& p : *rest) result.bytes += p.data.size();
    }
    result.fps = frames * 1000.0 / encode_ms;
    result.held_paced = held_when_paced(backend, config, tuning, 45);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 90;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dense") == 0) g_dense = true;
        unsigned w = 0, h = 0;
        if (std::sscanf(argv[i], "%ux%u", &w, &h) == 2) sizes.emplace_back(w, h);
    }
    if (sizes.empty()) sizes = {{1280, 720}, {1920, 1080}};

    for (const auto& [w, h] : sizes) {
        EncoderConfig config;
        config.width = w;
        config.height = h;
        config.bitrate_kbps = bitrate_kbps_for_quality(75);

        const auto probing = Clock::now();
        auto probed = probe_best_encoder(config, {});
        const double probe_ms = ms_since(probing);
        std::printf("\n%ux%u: probe (any codec) %.0f ms -> %s\n", w, h, probe_ms,
                    probed ? std::string(to_string((*probed)->backend())).c_str() : "none");
        probed->reset();

        std::printf("%-32s %-9s %8s %5s %6s %8s %9s %7s\n", "encoder", "variant", "open ms",
                    "held", "paced", "fps", "kB/frame", "x base");
        for (EncoderBackend backend : {EncoderBackend::SvtAv1, EncoderBackend::LibvpxVp9,
                                       EncoderBackend::LibvpxVp8, EncoderBackend::Libx265,
                                       EncoderBackend::Libx264}) {
            const Tuning shipped = tuning_for(backend, config);
            Tuning default_threads = shipped;
            default_threads.thread_count.reset();
            Tuning all_cores = shipped;
            all_cores.thread_count = 0;
            const std::pair<const char*, Tuning> variants[] = {
                {"plain", plain(backend, config)},
                {"realtime", default_threads},
                {"shipped", shipped},
                {"all-cores", all_cores},
            };
            double base_fps = 0;
            for (const auto& [label, tuning] : variants) {
                Result r = run(backend, config, tuning, frames);
                if (base_fps == 0) base_fps = r.fps;
                const double ratio = base_fps > 0 ? r.fps / base_fps : 0;
                std::printf("%-32s %-9s %8.1f %5d %6d %8.1f %9.1f %7.2f\n",
                            std::string(to_string(backend)).c_str(), label, r.open_ms, r.held,
                            r.held_paced, r.fps, r.bytes / 1024.0 / frames, ratio);
                std::fflush(stdout);
            }
        }
    }
}
