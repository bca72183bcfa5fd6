#pragma once
// A video encoder driven through libavcodec, fed RGBA converted by libswscale.
#include <cstdint>
#include <expected>
#include <memory>

#include "codec/encoder_config.h"
#include "codec/ffmpeg_ptr.h"
#include "codec/tuning.h"
#include "codec/video_encoder.h"

namespace zephrane::codec {

class FfmpegVideoEncoder final : public VideoEncoder {
public:
    // Finds, tunes and opens `backend` for `config` (see tuning_for). Failures are
    // InitFailed with the step that failed.
    static std::expected<std::unique_ptr<FfmpegVideoEncoder>, EncoderError> create(
        EncoderBackend backend, const EncoderConfig& config);
    // The same with an explicit tuning, for comparing tunings in benchmarks.
    static std::expected<std::unique_ptr<FfmpegVideoEncoder>, EncoderError> create(
        EncoderBackend backend, const EncoderConfig& config, const Tuning& tuning);

    ~FfmpegVideoEncoder() override;
    FfmpegVideoEncoder(const FfmpegVideoEncoder&) = delete;
    FfmpegVideoEncoder& operator=(const FfmpegVideoEncoder&) = delete;

    EncoderBackend backend() const override { return backend_; }
    EncodeResult encode_frame(std::span<const std::uint8_t> rgba, std::uint64_t timestamp,
                              bool keyframe) override;
    EncodeResult flush() override;

    const EncoderConfig& config() const { return config_; }
    PixelFormat pixel_format() const { return info(backend_).pixel_format; }
    // The presentation timestamp the next frame gets (frames are numbered 0, 1, 2, ...).
    std::uint64_t frame_counter() const { return frame_counter_; }
    // The opened codec context, for reading back what the encoder was opened with.
    const AVCodecContext* context() const { return context_.get(); }

private:
    FfmpegVideoEncoder(EncoderBackend backend, const EncoderConfig& config,
                       CodecContextPtr context, PacketPtr packet);

    // Sends one frame (or end of stream when null) and collects the packets that follow.
    EncodeResult send_and_receive(const AVFrame* frame, std::uint64_t timestamp);
    FramePtr allocate_frame(int av_pixel_format) const;
    bool needs_frame_before_end() const;
    bool send_filler_frame();
    void finish_stream_before_close();

    EncoderBackend backend_;
    EncoderConfig config_;
    CodecContextPtr context_;
    SwsContextPtr scaler_;
    PacketPtr packet_;
    std::uint64_t frame_counter_ = 0;
    bool sent_frame_ = false;    // the encoder accepted at least one picture
    bool sent_end_ = false;      // end of stream was sent
    bool reached_end_ = false;   // the encoder reported end of stream
};

}  // namespace zephrane::codec
