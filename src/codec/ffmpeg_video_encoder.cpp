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

EncodedFrame copy_packet(const AVPacket& packet, std::uint64_t timestamp) {
    EncodedFrame frame{.data = {}, .timestamp = timestamp,
                       .is_keyframe = (packet.flags & AV_PKT_FLAG_KEY) != 0};
    if (packet.size > 0) frame.data.assign(packet.data, packet.data + packet.size);
    return frame;
}

constexpr auto FLUSH_DEADLINE = std::chrono::milliseconds(500);
constexpr auto FLUSH_POLL = std::chrono::milliseconds(2);

}  // namespace

std::expected<std::unique_ptr<FfmpegVideoEncoder>, EncoderError> FfmpegVideoEncoder::create(
    EncoderBackend backend, const EncoderConfig& config) {
    return create(backend, config, tuning_for(backend, config));
}

std::expected<std::unique_ptr<FfmpegVideoEncoder>, EncoderError> FfmpegVideoEncoder::create(
    EncoderBackend backend, const EncoderConfig& config, const Tuning& tuning) {
    init_ffmpeg();
    const BackendInfo& backend_info = info(backend);
    const std::string name(backend_info.ffmpeg_name);

    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (codec == nullptr) {
        return init_failed("codec '" + name + "' not found");
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    PacketPtr packet(av_packet_alloc());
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
    context->time_base = AVRational{1, static_cast<int>(config.frame_rate)};
    context->gop_size = static_cast<int>(config.keyframe_interval);
    // What the converter below produces: BT.601 matrix, limited range. Saying so in the
    // stream keeps players from guessing BT.709 for HD sizes and shifting the colours.
    context->colorspace = AVCOL_SPC_SMPTE170M;
    context->color_range = AVCOL_RANGE_MPEG;
    if (tuning.thread_count && (codec->capabilities & AV_CODEC_CAP_OTHER_THREADS)) {
        context->thread_count = *tuning.thread_count;
    }

    if (tuning.set_bitrate) {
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
    const int width = encoder->context_->width, height = encoder->context_->height;
    encoder->scaler_.reset(sws_getContext(width, height, AV_PIX_FMT_RGBA, width, height,
                                          pixel_format, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!encoder->scaler_) {
        return init_failed("create scaler: " + av_error_text(AVERROR(EINVAL)));
    }

    log()->info("Video encoder initialized: {} @ {}x{} fmt={}", backend_info.display,
                config.width, config.height, to_string(backend_info.pixel_format));
    return encoder;
}

FfmpegVideoEncoder::FfmpegVideoEncoder(EncoderBackend backend, const EncoderConfig& config,
                                       CodecContextPtr context, PacketPtr packet)
    : backend_(backend),
      config_(config),
      context_(std::move(context)),
      packet_(std::move(packet)) {}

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

bool FfmpegVideoEncoder::send_filler_frame() {
    FramePtr filler = allocate_frame(context_->pix_fmt);
    if (!filler) return false;
    std::ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; ++i) linesizes[i] = filler->linesize[i];
    av_image_fill_black(filler->data, linesizes, context_->pix_fmt, context_->color_range,
                        filler->width, filler->height);
    filler->pts = static_cast<std::int64_t>(frame_counter_);
    if (avcodec_send_frame(context_.get(), filler.get()) < 0) return false;
    sent_frame_ = true;
    return true;
}

void FfmpegVideoEncoder::finish_stream_before_close() {
    if (!sent_end_) {
        if (!sent_frame_ && !send_filler_frame()) {
            // Closing it now would hang the thread; losing the context is the lesser harm.
            log()->warn("{}: cannot end the stream cleanly, leaving the encoder unclosed",
                        to_string(backend_));
            (void)context_.release();
            return;
        }
        if (avcodec_send_frame(context_.get(), nullptr) < 0) return;
        sent_end_ = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + FLUSH_DEADLINE;
    while (true) {
        int rc = avcodec_receive_packet(context_.get(), packet_.get());
        if (rc == 0) {
            av_packet_unref(packet_.get());
        } else if (rc == AVERROR(EAGAIN) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(FLUSH_POLL);
        } else {
            reached_end_ = rc == AVERROR_EOF;
            return;
        }
    }
}

FramePtr FfmpegVideoEncoder::allocate_frame(int av_pixel_format) const {
    FramePtr frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->format = av_pixel_format;
    frame->width = context_->width;
    frame->height = context_->height;
    if (av_frame_get_buffer(frame.get(), 32) < 0) return nullptr;
    return frame;
}

EncodeResult FfmpegVideoEncoder::encode_frame(std::span<const std::uint8_t> rgba,
                                              std::uint64_t timestamp, bool keyframe) {
    const std::size_t row_bytes = std::size_t{config_.width} * 4;
    const std::size_t expected = row_bytes * config_.height;
    if (rgba.size() != expected) {
        return encode_failed(fmt::format("expected {} bytes, got {}", expected, rgba.size()));
    }

    FramePtr source = allocate_frame(AV_PIX_FMT_RGBA);
    FramePtr picture = source ? allocate_frame(context_->pix_fmt) : nullptr;
    if (!source || !picture) {
        return encode_failed("allocate frame: " + av_error_text(AVERROR(ENOMEM)));
    }
    for (std::uint32_t y = 0; y < config_.height; ++y) {
        std::memcpy(source->data[0] + static_cast<std::ptrdiff_t>(y) * source->linesize[0],
                    rgba.data() + y * row_bytes, row_bytes);
    }
    sws_scale(scaler_.get(), source->data, source->linesize, 0, context_->height,
              picture->data, picture->linesize);

    picture->pts = static_cast<std::int64_t>(frame_counter_++);
    if (keyframe) picture->pict_type = AV_PICTURE_TYPE_I;
    return send_and_receive(picture.get(), timestamp);
}

EncodeResult FfmpegVideoEncoder::send_and_receive(const AVFrame* frame, std::uint64_t timestamp) {
    if (int rc = avcodec_send_frame(context_.get(), frame); rc < 0) {
        return encode_failed("send frame: " + av_error_text(rc));
    }
    sent_frame_ = true;
    std::vector<EncodedFrame> packets;
    while (true) {
        int rc = avcodec_receive_packet(context_.get(), packet_.get());
        if (rc == AVERROR(EAGAIN)) break;
        if (rc < 0) return encode_failed("receive packet: " + av_error_text(rc));
        packets.push_back(copy_packet(*packet_, timestamp));
        av_packet_unref(packet_.get());
    }
    return packets;
}

EncodeResult FfmpegVideoEncoder::flush() {
    // See needs_frame_before_end: an SVT-AV1 encoder that never got a picture would never
    // answer the end of stream. What the filler produces is not the caller's.
    const bool filled = needs_frame_before_end() && !sent_frame_ && !sent_end_;
    if (filled && !send_filler_frame()) {
        return encode_failed("send eof: " + av_error_text(AVERROR(ENOMEM)));
    }
    if (int rc = avcodec_send_frame(context_.get(), nullptr); rc < 0) {
        return encode_failed("send eof: " + av_error_text(rc));
    }
    sent_end_ = true;

    std::vector<EncodedFrame> packets;
    const auto deadline = std::chrono::steady_clock::now() + FLUSH_DEADLINE;
    while (true) {
        int rc = avcodec_receive_packet(context_.get(), packet_.get());
        if (rc == 0) {
            packets.push_back(copy_packet(*packet_, 0));
            av_packet_unref(packet_.get());
        } else if (rc == AVERROR(EAGAIN)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                log()->warn("flush: EAGAIN deadline exceeded, giving up");
                break;
            }
            std::this_thread::sleep_for(FLUSH_POLL);
        } else if (rc == AVERROR_EOF) {
            reached_end_ = true;
            break;
        } else {
            log()->warn("flush: receive_packet error: {}", av_error_text(rc));
            break;
        }
    }
    if (filled) packets.clear();
    return packets;
}

}  // namespace zephrane::codec
