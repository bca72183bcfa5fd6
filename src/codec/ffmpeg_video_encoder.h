#pragma once
// A video encoder driven through libavcodec, fed RGBA converted by libswscale.
#include <cstdint>
#include <deque>
#include <utility>
#include <expected>
#include <memory>

#include "codec/encoder_config.h"
#include "codec/ffmpeg_ptr.h"
#include "codec/tuning.h"
#include "codec/video_encoder.h"

namespace zephrane::codec {

// Whether opening an encoder logs its "Video encoder initialized" line (a trial encode does not).
enum class EncoderAnnouncement : bool { Quiet, Logged };

class FfmpegVideoEncoder final : public VideoEncoder {
public:
    // Finds, tunes and opens `backend` for `config` (see tuning_for). Failures are
    // InitFailed with the step that failed.
    static std::expected<std::unique_ptr<FfmpegVideoEncoder>, EncoderError> create(
        EncoderBackend backend, const EncoderConfig& config);
    // The same with an explicit tuning, for comparing tunings in benchmarks and for trials.
    static std::expected<std::unique_ptr<FfmpegVideoEncoder>, EncoderError> create(
        EncoderBackend backend, const EncoderConfig& config, const Tuning& tuning,
        EncoderAnnouncement announcement = EncoderAnnouncement::Logged);

    ~FfmpegVideoEncoder() override;
    FfmpegVideoEncoder(const FfmpegVideoEncoder&) = delete;
    FfmpegVideoEncoder& operator=(const FfmpegVideoEncoder&) = delete;

    EncoderBackend backend() const override { return backend_; }
    EncodeResult encode_frame(std::span<const std::uint8_t> rgba, std::uint64_t timestamp,
                              bool keyframe) override;
    EncodeResult encode_pixels(const PixelView& pixels, std::uint64_t timestamp, bool keyframe) override;
    std::expected<void, EncoderError> load_pixels(const PixelView& pixels) override;
    EncodeResult encode_again(std::uint64_t timestamp, bool keyframe) override;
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

    // Sends the kept picture (or end of stream when null) and collects the packets that follow.
    EncodeResult send_and_receive(AVFrame* frame, std::uint64_t timestamp, bool keyframe);
    // The timestamp given with the picture of presentation time `pts`; forgets older ones.
    std::uint64_t timestamp_of(std::int64_t pts);
    // A picture of the encoder's size; the error is FFmpeg's error code.
    std::expected<FramePtr, int> allocate_frame(int av_pixel_format) const;
    bool needs_frame_before_end() const;
    // 0, or FFmpeg's error code for why the picture could not be made or sent.
    int send_filler_frame();
    void finish_stream_before_close();

    EncoderBackend backend_;
    EncoderConfig config_;
    CodecContextPtr context_;
    SwsContextPtr scaler_;       // from the last source layout, remade when it changes
    int scaler_source_ = -1;     // the AVPixelFormat scaler_ converts from
    FramePtr picture_;           // the encoder's input, reused frame after frame
    bool has_picture_ = false;   // picture_ holds a converted picture
    std::deque<std::pair<std::int64_t, std::uint64_t>> timestamps_;  // pts -> timestamp, in flight
    PacketPtr packet_;
    std::uint64_t frame_counter_ = 0;
    bool sent_frame_ = false;    // the encoder accepted at least one picture
    bool sent_end_ = false;      // end of stream was sent
    bool reached_end_ = false;   // the encoder reported end of stream
};

}  // namespace zephrane::codec
