/*
 * Wraps one FFmpeg encoder context for a session's video. create finds the back end's encoder by
 * name, applies the config and tuning, opens it and allocates one reusable picture. encode_frame
 * and encode_pixels convert the caller's RGB or BGR pixels into that picture with swscale, and
 * encode_again sends the same picture again. Every send goes through send_and_receive, which
 * numbers frames with a running pts and queues each pts with the caller's timestamp, so that
 * packets get their timestamps back. flush and the destructor end the stream, with an extra step
 * for SVT-AV1 so that closing it cannot hang.
 */
#include "codec/ffmpeg_video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/log.h"

namespace zephrane::codec {
namespace {

const auto& log() {
    static const auto logger_ = logger("zephrane_codec::encoder");
    return logger_;
}

AVPixelFormat av_format(PixelFormat format) {
    return format == PixelFormat::Nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
}

std::unexpected<EncoderError> init_failed(std::string text) {
    return std::unexpected(EncoderError::init_failed(std::move(text)));
}

std::unexpected<EncoderError> encode_failed(std::string text) {
    return std::unexpected(EncoderError::encode_failed(std::move(text)));
}

// Copies the bytes because packet_ is reused and unreferenced right after this call. An empty
// packet gives empty data but keeps its key-frame flag.
EncodedFrame copy_packet(const AVPacket& packet, std::uint64_t timestamp) {
    EncodedFrame frame{.data = {}, .timestamp = timestamp,
                       .is_keyframe = (packet.flags & AV_PKT_FLAG_KEY) != 0};
    if (packet.size > 0) frame.data.assign(packet.data, packet.data + packet.size);
    return frame;
}

// Both draining loops wait at most 500 ms in total, sleeping 2 ms after each EAGAIN.
constexpr auto FLUSH_DEADLINE = std::chrono::milliseconds(500);
constexpr auto FLUSH_POLL = std::chrono::milliseconds(2);

}  // namespace

std::expected<std::unique_ptr<FfmpegVideoEncoder>, EncoderError> FfmpegVideoEncoder::create(
    EncoderBackend backend, const EncoderConfig& config) {
    return create(backend, config, tuning_for(backend, config));
}

std::expected<std::unique_ptr<FfmpegVideoEncoder>, EncoderError> FfmpegVideoEncoder::create(
    EncoderBackend backend, const EncoderConfig& config, const Tuning& tuning, EncoderAnnouncement announcement) {
    // Installs the log hook before any other FFmpeg call, so that messages from failed probes go
    // to the debug log.
    init_ffmpeg();
    const BackendInfo& backend_info = info(backend);
    const std::string name(backend_info.ffmpeg_name);

    // Null means this FFmpeg build has no encoder of that name; the error then reads e.g. "codec
    // 'av1_qsv' not found".
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (codec == nullptr) {
        return init_failed("codec '" + name + "' not found");
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    PacketPtr packet(av_packet_alloc());
    // On these early returns, both handles free whatever was allocated.
    if (!context || !packet) {
        return init_failed("create video encoder: " + av_error_text(AVERROR(ENOMEM)));
    }
    if (codec->type != AVMEDIA_TYPE_VIDEO) {
        return init_failed("create video encoder: " + av_error_text(AVERROR(EINVAL)));
    }

    const AVPixelFormat pixel_format = av_format(backend_info.pixel_format);
    context->codec_type = AVMEDIA_TYPE_VIDEO;
    context->width = static_cast<int>(config.width);
    context->height = static_cast<int>(config.height);
    context->pix_fmt = pixel_format;
    // A time base of 1/frame_rate makes each pts step one frame: at 30 fps, pts 45 is 1.5 s.
    context->time_base = AVRational{1, static_cast<int>(config.frame_rate)};
    context->gop_size = static_cast<int>(config.keyframe_interval);
    // What the converter below produces: BT.601 matrix, limited range. Saying so in the
    // stream keeps players from guessing BT.709 for HD sizes and shifting the colours.
    context->colorspace = AVCOL_SPC_SMPTE170M;
    context->color_range = AVCOL_RANGE_MPEG;
    // The tuning's thread count is applied only to encoders that report
    // AV_CODEC_CAP_OTHER_THREADS; others keep FFmpeg's default.
    if (tuning.thread_count && (codec->capabilities & AV_CODEC_CAP_OTHER_THREADS)) {
        context->thread_count = *tuning.thread_count;
    }

    if (tuning.set_bitrate) {
        // bit_rate is in bit/s, so 600 kbit/s becomes 600000; the cast to 64 bits comes before the
        // multiply.
        context->bit_rate = static_cast<std::int64_t>(config.bitrate_kbps) * 1000;
    }
    Dictionary options;
    for (const auto& [key, value] : tuning.options) options.set(key, value);
    if (tuning.zero_max_b_frames) context->max_b_frames = 0;
    if (tuning.log_line) log()->info("{}", *tuning.log_line);

    // Options the encoder does not know stay in the dictionary and are dropped with it.
    if (int rc = avcodec_open2(context.get(), codec, options.out()); rc < 0) {
        return init_failed(fmt::format("{}: open encoder: {}", backend_info.display,
                                       av_error_text(rc)));
    }

    // From here on the opened context belongs to an encoder object, whose destructor knows
    // how to close every back end without hanging (see needs_frame_before_end).
    std::unique_ptr<FfmpegVideoEncoder> encoder(
        new FfmpegVideoEncoder(backend, config, std::move(context), std::move(packet)));
    // If this fails, encoder is destroyed on return, so the destructor's SVT-AV1 handling still
    // runs on the opened context.
    auto picture = encoder->allocate_frame(pixel_format);
    if (!picture) {
        return init_failed("allocate frame: " + av_error_text(picture.error()));
    }
    encoder->picture_ = std::move(*picture);

    // Trials pass Quiet, so only encoders built for a session log this line.
    if (announcement == EncoderAnnouncement::Logged) {
        log()->info("Video encoder initialized: {} @ {}x{} fmt={}", backend_info.display, config.width,
                    config.height, to_string(backend_info.pixel_format));
    }
    return encoder;
}

FfmpegVideoEncoder::FfmpegVideoEncoder(EncoderBackend backend, const EncoderConfig& config,
                                       CodecContextPtr context, PacketPtr packet)
    : backend_(backend),
      config_(config),
      context_(std::move(context)),
      packet_(std::move(packet)) {}

// Extra work runs only for SVT-AV1 that has not already drained to end of stream. Afterwards
// CodecContextPtr closes the context, unless finish_stream_before_close released it.
FfmpegVideoEncoder::~FfmpegVideoEncoder() {
    if (context_ && needs_frame_before_end() && !reached_end_) finish_stream_before_close();
}

// SVT-AV1 (1.4) cannot be closed before its pipeline has seen a picture: closing an encoder
// that was opened but never fed waits forever for its worker threads ("deinit called without
// sending EOS!"), and so does sending it end of stream, because the wait for the end-of-stream
// packet never returns. Measured: once one picture has gone in, both closing directly and
// end of stream followed by draining return in milliseconds. So before closing or flushing an
// SVT-AV1 encoder that never got a picture we feed it one black filler picture, then end the
// stream and drain it; its packets are nobody's and are dropped.
bool FfmpegVideoEncoder::needs_frame_before_end() const {
    return backend_ == EncoderBackend::SvtAv1;
}

// Returns 0 or a negative FFmpeg error. The filler takes frame_counter_ as its pts without
// advancing it, and it has no timestamps_ entry, so any packet from it maps to timestamp 0.
int FfmpegVideoEncoder::send_filler_frame() {
    auto allocated = allocate_frame(context_->pix_fmt);
    if (!allocated) return allocated.error();
    FramePtr& filler = *allocated;
    // av_image_fill_black takes ptrdiff_t line sizes, while AVFrame stores ints; hence the copy.
    std::ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; ++i) linesizes[i] = filler->linesize[i];
    // Passing the context's colour range makes black match the limited range the stream declares.
    av_image_fill_black(filler->data, linesizes, context_->pix_fmt, context_->color_range,
                        filler->width, filler->height);
    filler->pts = static_cast<std::int64_t>(frame_counter_);
    if (int rc = avcodec_send_frame(context_.get(), filler.get()); rc < 0) return rc;
    sent_frame_ = true;
    return 0;
}

void FfmpegVideoEncoder::finish_stream_before_close() {
    // If flush already sent end of stream, this goes straight to draining.
    if (!sent_end_) {
        if (!sent_frame_ && send_filler_frame() < 0) {
            // Closing it now would hang the thread; losing the context is the lesser harm.
            log()->warn("{}: cannot end the stream cleanly, leaving the encoder unclosed",
                        to_string(backend_));
            (void)context_.release();
            return;
        }
        // If end of stream cannot be sent, the context is closed without draining.
        if (avcodec_send_frame(context_.get(), nullptr) < 0) return;
        sent_end_ = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + FLUSH_DEADLINE;
    while (true) {
        int rc = avcodec_receive_packet(context_.get(), packet_.get());
        if (rc == 0) {
            // Packets drained here belong to no caller and are discarded.
            av_packet_unref(packet_.get());
        } else if (rc == AVERROR(EAGAIN) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(FLUSH_POLL);
        } else {
            // Only a real end of stream sets reached_end_; a timeout or any other error leaves it
            // false.
            reached_end_ = rc == AVERROR_EOF;
            return;
        }
    }
}

// Takes its size from the opened context, so it can run only after the context is set up. Buffers
// are 32-byte aligned, and a failure returns a negative FFmpeg error code.
std::expected<FramePtr, int> FfmpegVideoEncoder::allocate_frame(int av_pixel_format) const {
    FramePtr frame(av_frame_alloc());
    if (!frame) return std::unexpected(AVERROR(ENOMEM));
    frame->format = av_pixel_format;
    frame->width = context_->width;
    frame->height = context_->height;
    if (int rc = av_frame_get_buffer(frame.get(), 32); rc < 0) return std::unexpected(rc);
    return frame;
}

EncodeResult FfmpegVideoEncoder::encode_frame(std::span<const std::uint8_t> rgba,
                                              std::uint64_t timestamp, bool keyframe) {
    // Rows must be tightly packed, 4 bytes per pixel: a 1920x1080 picture has to be exactly
    // 8294400 bytes.
    const std::size_t expected = std::size_t{config_.width} * 4 * config_.height;
    if (rgba.size() != expected) {
        return encode_failed(fmt::format("expected {} bytes, got {}", expected, rgba.size()));
    }
    // blue_first is false, so these bytes are read as RGB0.
    return encode_pixels(PixelView{rgba.data(), config_.width, config_.height, config_.width * 4, 4, false},
                         timestamp, keyframe);
}

EncodeResult FfmpegVideoEncoder::encode_pixels(const PixelView& pixels, std::uint64_t timestamp, bool keyframe) {
    if (auto loaded = load_pixels(pixels); !loaded) {
        return std::unexpected(loaded.error());
    }
    return send_and_receive(picture_.get(), timestamp, keyframe);
}

std::expected<void, EncoderError> FfmpegVideoEncoder::load_pixels(const PixelView& pixels) {
    if (pixels.width != config_.width || pixels.height != config_.height) {
        return encode_failed(fmt::format("expected a {}x{} picture, got {}x{}", config_.width, config_.height,
                                         pixels.width, pixels.height));
    }
    // The stride may exceed the row width but not fall below it: width 100 at 4 bytes per pixel
    // needs a stride of at least 400. The 64-bit product keeps a large width from wrapping around.
    if ((pixels.bytes_per_pixel != 3 && pixels.bytes_per_pixel != 4) ||
        std::uint64_t{pixels.width} * pixels.bytes_per_pixel > pixels.stride || pixels.data == nullptr) {
        return encode_failed(fmt::format("unusable picture layout: {} bytes per pixel, stride {}",
                                         pixels.bytes_per_pixel, pixels.stride));
    }
    const AVPixelFormat source = pixels.bytes_per_pixel == 4 ? (pixels.blue_first ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB0)
                                                             : (pixels.blue_first ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_RGB24);
    // Source and destination have the same size, so swscale only converts the colour layout. The
    // scaler is rebuilt only when the source layout changes; a failed build sets scaler_source_ to
    // -1 so the next call tries again.
    if (source != scaler_source_) {
        const int width = context_->width, height = context_->height;
        scaler_.reset(sws_getContext(width, height, source, width, height, context_->pix_fmt, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr));
        scaler_source_ = scaler_ ? source : -1;
        if (!scaler_) {
            return encode_failed("create scaler: " + av_error_text(AVERROR(EINVAL)));
        }
    }
    // The encoder may still hold the previous picture: then this gives us a fresh buffer.
    if (int rc = av_frame_make_writable(picture_.get()); rc < 0) {
        return encode_failed("allocate frame: " + av_error_text(rc));
    }
    // Packed input has a single plane, so only the first pointer and stride are used.
    const std::uint8_t* planes[4] = {pixels.data, nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(pixels.stride), 0, 0, 0};
    sws_scale(scaler_.get(), planes, strides, 0, context_->height, picture_->data, picture_->linesize);
    // From now on, encode_again can resend this picture.
    has_picture_ = true;
    return {};
}

EncodeResult FfmpegVideoEncoder::encode_again(std::uint64_t timestamp, bool keyframe) {
    // Fails until a load has succeeded at least once.
    if (!has_picture_) {
        return encode_failed("no picture to encode again");
    }
    return send_and_receive(picture_.get(), timestamp, keyframe);
}

// Matches an output pts to the caller's timestamp. The queue is in increasing pts order; entries
// with a smaller pts belong to frames that got no packet and are dropped. E.g. with queue
// (5,a),(6,b),(7,c), pts 6 drops 5, returns b and leaves (7,c). An unknown pts returns 0.
std::uint64_t FfmpegVideoEncoder::timestamp_of(std::int64_t pts) {
    while (!timestamps_.empty() && timestamps_.front().first < pts) {
        timestamps_.pop_front();
    }
    if (timestamps_.empty() || timestamps_.front().first != pts) {
        return 0;
    }
    const std::uint64_t timestamp = timestamps_.front().second;
    timestamps_.pop_front();
    return timestamp;
}

EncodeResult FfmpegVideoEncoder::send_and_receive(AVFrame* frame, std::uint64_t timestamp, bool keyframe) {
    if (frame != nullptr) {
        // pts counts frames sent, starting at 0, independently of the caller's timestamp.
        frame->pts = static_cast<std::int64_t>(frame_counter_++);
        frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        timestamps_.emplace_back(frame->pts, timestamp);
    }
    if (int rc = avcodec_send_frame(context_.get(), frame); rc < 0) {
        // The refused frame's entry is removed so the queue holds one entry per accepted frame;
        // frame_counter_ has already advanced, so the next pts skips one.
        if (frame != nullptr) timestamps_.pop_back();
        return encode_failed("send frame: " + av_error_text(rc));
    }
    sent_frame_ = true;
    std::vector<EncodedFrame> packets;
    while (true) {
        int rc = avcodec_receive_packet(context_.get(), packet_.get());
        // EAGAIN means the encoder wants more input. The packets gathered so far are returned, and
        // there may be none while the encoder holds pictures back.
        if (rc == AVERROR(EAGAIN)) break;
        if (rc < 0) return encode_failed("receive packet: " + av_error_text(rc));
        packets.push_back(copy_packet(*packet_, timestamp_of(packet_->pts)));
        av_packet_unref(packet_.get());
    }
    return packets;
}

EncodeResult FfmpegVideoEncoder::flush() {
    // See needs_frame_before_end: an SVT-AV1 encoder that never got a picture would never
    // answer the end of stream. What the filler produces is not the caller's.
    const bool filled = needs_frame_before_end() && !sent_frame_ && !sent_end_;
    if (filled) {
        if (int rc = send_filler_frame(); rc < 0) {
            return encode_failed("send eof: filler picture: " + av_error_text(rc));
        }
    }
    if (int rc = avcodec_send_frame(context_.get(), nullptr); rc < 0) {
        return encode_failed("send eof: " + av_error_text(rc));
    }
    sent_end_ = true;

    std::vector<EncodedFrame> packets;
    const auto deadline = std::chrono::steady_clock::now() + FLUSH_DEADLINE;
    // After end of stream, EAGAIN is polled until the deadline instead of being taken as done.
    while (true) {
        int rc = avcodec_receive_packet(context_.get(), packet_.get());
        if (rc == 0) {
            packets.push_back(copy_packet(*packet_, timestamp_of(packet_->pts)));
            av_packet_unref(packet_.get());
        } else if (rc == AVERROR(EAGAIN)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                log()->warn("flush: EAGAIN deadline exceeded, giving up");
                break;
            }
            std::this_thread::sleep_for(FLUSH_POLL);
        } else if (rc == AVERROR_EOF) {
            // Setting this stops the destructor from draining again.
            reached_end_ = true;
            break;
        } else {
            log()->warn("flush: receive_packet error: {}", av_error_text(rc));
            break;
        }
    }
    // filled requires that no picture was ever sent, so every packet here came from the filler.
    if (filled) packets.clear();
    return packets;
}

}  // namespace zephrane::codec
