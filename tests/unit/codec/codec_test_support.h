#pragma once
// Helpers for the encoder tests: synthetic pictures, a real FFmpeg decoder to check what the
// encoders produce, a capture of the encoder's log lines, and a bounded wait.
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "codec/encoder.h"
#include "common/rgba_frame.h"

namespace zephrane::codec::test {

struct Rgb {
    int r, g, b;
};

// Frame `index` of a w x h test sequence: the top half is a red left and a blue right
// quadrant; the bottom half is dark grey with a 16x16 white square that moves 8 pixels to
// the right per frame, so that a decoded picture can be matched with the frame it came from.
RgbaFrame synthetic_frame(std::uint32_t width, std::uint32_t height, std::uint32_t index);

// What synthetic_frame looks like at a few probe points of frame `index`: {x, y, colour}.
struct Probe {
    std::uint32_t x, y;
    Rgb colour;
};
std::vector<Probe> synthetic_probes(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t index);

// The mean colour of the 4x4 block whose top-left corner is (x - 2, y - 2).
Rgb block_mean(const RgbaFrame& frame, std::uint32_t x, std::uint32_t y);

// FFmpeg's decoder for `codec`; pictures come out as RGBA.
class Decoder {
public:
    explicit Decoder(VideoCodec codec);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Returns false (and records the FFmpeg error text) when the packet is rejected.
    bool decode(std::span<const std::uint8_t> packet);
    bool finish();

    std::vector<RgbaFrame> pictures;
    std::string last_error;

private:
    bool receive_all();
    struct State;
    std::unique_ptr<State> state_;
};

// Collects what the "zephrane_codec::encoder" logger writes ("<level> <message>" per line)
// while it exists; lets debug lines through.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};

// Runs `job` on its own thread and waits at most `limit` for it. A job that does not finish
// is left running (detached) and false is returned, so a hang fails the test instead of
// stopping the whole suite.
bool finishes_within(std::chrono::seconds limit, std::function<void()> job);

// The FFmpeg software encoders of this machine, one per codec.
inline constexpr EncoderBackend SOFTWARE_BACKENDS[] = {
    EncoderBackend::SvtAv1, EncoderBackend::LibvpxVp9, EncoderBackend::LibvpxVp8,
    EncoderBackend::Libx265, EncoderBackend::Libx264};

}  // namespace zephrane::codec::test
