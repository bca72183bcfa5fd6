/*
 * Builds the fixtures the encoder tests check output against. synthetic_frame draws a known
 * picture and synthetic_probes lists the colours expected at a few points of it; both get the
 * moving square's position from square_x, so the probes follow it from frame to frame. block_mean
 * samples a decoded picture at those points. Decoder keeps its FFmpeg context, frame and packet in
 * a hidden State, and both decode and finish drain output through receive_all into `pictures`.
 * LogCapture attaches a sink to the encoder logger for its lifetime, and finishes_within runs a
 * job under a time limit.
 */
#include "codec_test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "codec/ffmpeg_ptr.h"
#include "common/log.h"

namespace zephrane::codec::test {
namespace {

constexpr Rgb RED{200, 40, 40};
constexpr Rgb BLUE{40, 60, 210};
constexpr Rgb DARK{30, 30, 30};
constexpr Rgb WHITE{235, 235, 235};
constexpr std::uint32_t SQUARE = 16;

// The square's left edge moves 8 pixels per frame and wraps so it always fits inside the width; at
// width 128, frame 15 gives 120 % 112 = 8.
std::uint32_t square_x(std::uint32_t width, std::uint32_t index) {
    return (8 * index) % (width - SQUARE);
}

}  // namespace

RgbaFrame synthetic_frame(std::uint32_t width, std::uint32_t height, std::uint32_t index) {
    RgbaFrame frame{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    const std::uint32_t sx = square_x(width, index);
    // Centres the square on the row at three quarters of the height; at height 96 that is 72 - 8 =
    // 64, so it covers rows 64 to 79.
    const std::uint32_t sy = height * 3 / 4 - SQUARE / 2;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            Rgb c = y < height / 2 ? (x < width / 2 ? RED : BLUE) : DARK;
            if (x >= sx && x < sx + SQUARE && y >= sy && y < sy + SQUARE) c = WHITE;
            std::uint8_t* p = &frame.data[(std::size_t{y} * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(c.r);
            p[1] = static_cast<std::uint8_t>(c.g);
            p[2] = static_cast<std::uint8_t>(c.b);
            p[3] = 255;
        }
    }
    return frame;
}

std::vector<Probe> synthetic_probes(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t index) {
    const std::uint32_t sx = square_x(width, index);
    const std::uint32_t square_centre_x = sx + SQUARE / 2;
    // A dark point well away from the square.
    const std::uint32_t dark_x = square_centre_x < width / 2 ? width * 7 / 8 : width / 8;
    return {
        {width / 4, height / 4, RED},
        {width * 3 / 4, height / 4, BLUE},
        {square_centre_x, height * 3 / 4, WHITE},
        {dark_x, height * 3 / 4, DARK},
    };
}

// Reads the pixels from x-2 to x+1 and from y-2 to y+1, so a point must be at least 2 from the
// left and top edges and 1 from the right and bottom edges. The 16-pixel average damps codec
// noise, and the integer division rounds down.
Rgb block_mean(const RgbaFrame& frame, std::uint32_t x, std::uint32_t y) {
    int sum[3] = {0, 0, 0};
    for (std::uint32_t dy = 0; dy < 4; ++dy) {
        for (std::uint32_t dx = 0; dx < 4; ++dx) {
            const std::uint8_t* p =
                &frame.data[(std::size_t{y - 2 + dy} * frame.width + (x - 2 + dx)) * 4];
            for (int c = 0; c < 3; ++c) sum[c] += p[c];
        }
    }
    return {sum[0] / 16, sum[1] / 16, sum[2] / 16};
}

struct Decoder::State {
    CodecContextPtr context;
    FramePtr frame;
    PacketPtr packet;
};

Decoder::Decoder(VideoCodec codec) : state_(std::make_unique<State>()) {
    // The built-in AV1 decoder needs hardware; dav1d is the software one.
    const char* name = codec == VideoCodec::Av1   ? "libdav1d"
                       : codec == VideoCodec::Vp9 ? "vp9"
                       : codec == VideoCodec::Vp8 ? "vp8"
                       : codec == VideoCodec::H265 ? "hevc"
                                                   : "h264";
    const AVCodec* decoder = avcodec_find_decoder_by_name(name);
    if (decoder == nullptr) throw std::runtime_error(std::string("no decoder ") + name);
    state_->context.reset(avcodec_alloc_context3(decoder));
    state_->frame.reset(av_frame_alloc());
    state_->packet.reset(av_packet_alloc());
    if (avcodec_open2(state_->context.get(), decoder, nullptr) < 0) {
        throw std::runtime_error(std::string("cannot open decoder ") + name);
    }
}

Decoder::~Decoder() = default;

bool Decoder::decode(std::span<const std::uint8_t> packet) {
    AVPacket* p = state_->packet.get();
    // The span is copied into a packet that FFmpeg allocates, which adds the input padding its
    // decoders read past the end of the data.
    if (av_new_packet(p, static_cast<int>(packet.size())) < 0) return false;
    std::copy(packet.begin(), packet.end(), p->data);
    int rc = avcodec_send_packet(state_->context.get(), p);
    // The packet can be released once sent, because the decoder keeps its own reference or copy of
    // the data.
    av_packet_unref(p);
    if (rc < 0) {
        last_error = av_error_text(rc);
        return false;
    }
    return receive_all();
}

bool Decoder::finish() {
    // A null packet puts the decoder into draining mode, so receive_all gets the held pictures and
    // then EOF; later decode calls are rejected.
    if (int rc = avcodec_send_packet(state_->context.get(), nullptr); rc < 0) {
        last_error = av_error_text(rc);
        return false;
    }
    return receive_all();
}

bool Decoder::receive_all() {
    AVFrame* f = state_->frame.get();
    while (true) {
        int rc = avcodec_receive_frame(state_->context.get(), f);
        // EAGAIN means the decoder wants more input and EOF means draining is done; both are
        // normal ends of this loop.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            last_error = av_error_text(rc);
            return false;
        }
        RgbaFrame out{static_cast<std::uint32_t>(f->width), static_cast<std::uint32_t>(f->height),
                      std::vector<std::uint8_t>(std::size_t(f->width) * f->height * 4)};
        // A new scaler is made for each picture, so a change in size or pixel format between
        // pictures is still converted correctly.
        SwsContextPtr scaler(sws_getContext(f->width, f->height,
                                            static_cast<AVPixelFormat>(f->format), f->width,
                                            f->height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr,
                                            nullptr, nullptr));
        std::uint8_t* planes[4] = {out.data.data(), nullptr, nullptr, nullptr};
        // The RGBA output is tightly packed at four bytes per pixel, which matches the RgbaFrame
        // layout.
        int strides[4] = {f->width * 4, 0, 0, 0};
        sws_scale(scaler.get(), f->data, f->linesize, 0, f->height, planes, strides);
        pictures.push_back(std::move(out));
        // Unreferencing releases the frame's buffers so the next receive call can reuse f.
        av_frame_unref(f);
    }
}

// stream_ is declared before sink_, so the stream already exists when the sink is built around it.
LogCapture::LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    auto log = logger("zephrane_codec::encoder");
    // The "%l %v" pattern gives lines such as "debug ..." that the tests match by prefix.
    sink_->set_pattern("%l %v");
    log->sinks().push_back(sink_);
    old_level_ = log->level();
    log->set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
    auto log = logger("zephrane_codec::encoder");
    std::erase(log->sinks(), sink_);
    log->set_level(old_level_);
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> result;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

bool finishes_within(std::chrono::seconds limit, std::function<void()> job) {
    // The promise is shared so that a detached worker can still fulfil it after this function has
    // returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread worker([done, job = std::move(job)] {
        job();
        done->set_value();
    });
    if (finished.wait_for(limit) == std::future_status::ready) {
        worker.join();
        return true;
    }
    // The thread is detached because destroying a joinable std::thread calls std::terminate.
    worker.detach();
    return false;
}

}  // namespace zephrane::codec::test
