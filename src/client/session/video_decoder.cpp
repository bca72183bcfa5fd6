/*
 * Wraps an FFmpeg decoder for one protocol codec: create finds and opens the decoder, decode
 * copies each packet into a reusable AVPacket and sends it, and flush signals the end of the
 * stream. Both decode and flush then drain the ready pictures through State::receive_all, which
 * converts each one to packed RGBA with a cached swscale context. The FFmpeg objects live in
 * State, held by a unique_ptr, so moving a VideoDecoder moves only that pointer.
 */
#include "client/session/video_decoder.h"

#include "codec/ffmpeg_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace zephrane::client {

// A value matching none of the listed cases falls through to AV_CODEC_ID_NONE.
int ffmpeg_codec_id(protocol::VideoCodec codec) {
    switch (codec) {
        case protocol::VideoCodec::Av1: return AV_CODEC_ID_AV1;
        case protocol::VideoCodec::Vp9: return AV_CODEC_ID_VP9;
        case protocol::VideoCodec::Vp8: return AV_CODEC_ID_VP8;
        case protocol::VideoCodec::H265: return AV_CODEC_ID_HEVC;
        case protocol::VideoCodec::H264: return AV_CODEC_ID_H264;
    }
    return AV_CODEC_ID_NONE;
}

namespace {
// Rows of the conversion buffer are padded to a multiple of this many bytes, and the buffer gets
// this many spare bytes at its end.
constexpr std::size_t ROW_ALIGN = 64;
}  // namespace

struct VideoDecoder::State {
    codec::CodecContextPtr context;
    // The frame and packet are allocated once and reused by every call; create checks that both
    // allocations succeeded.
    codec::FramePtr frame{av_frame_alloc()};
    codec::PacketPtr packet{av_packet_alloc()};
    codec::SwsContextPtr scaler;

    // Every picture the decoder has ready, converted to packed RGBA.
    std::expected<std::vector<RgbaFrame>, Error> receive_all() {
        std::vector<RgbaFrame> pictures;
        for (;;) {
            int ret = avcodec_receive_frame(context.get(), frame.get());
            // EAGAIN means the decoder needs more input and EOF that a flushed stream is drained;
            // either ends the loop with what was gathered, which may be nothing.
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
                return pictures;
            }
            if (ret < 0) {
                return std::unexpected(Error("decode: " + codec::av_error_text(ret)));
            }
            auto picture = to_rgba();
            // The frame is released before the conversion result is checked, so a failed
            // conversion leaves no buffers referenced.
            av_frame_unref(frame.get());
            if (!picture) {
                return std::unexpected(picture.error());
            }
            pictures.push_back(std::move(*picture));
        }
    }

    std::expected<RgbaFrame, Error> to_rgba() {
        const int width = frame->width;
        const int height = frame->height;
        // sws_getCachedContext reuses the given context when sizes and formats match and otherwise
        // frees it and returns a new one, so release/reset keeps ownership in the smart pointer,
        // even when null comes back.
        scaler.reset(sws_getCachedContext(scaler.release(), width, height, static_cast<AVPixelFormat>(frame->format),
                                          width, height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!scaler) {
            return std::unexpected(Error("cannot convert decoded pictures to RGBA"));
        }
        // swscale's vector code writes whole blocks: rows whose length is not a multiple of
        // the block size spill past their end. Convert into padded rows, then pack them.
        const std::size_t row = static_cast<std::size_t>(width) * 4;
        // Rounds the row length up to ROW_ALIGN: width 100 gives row 400 and stride (400+63)/64*64
        // = 448.
        const std::size_t stride = (row + ROW_ALIGN - 1) / ROW_ALIGN * ROW_ALIGN;
        RgbaFrame picture{static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                          std::vector<uint8_t>(stride * height + ROW_ALIGN)};
        uint8_t* planes[4] = {picture.data.data(), nullptr, nullptr, nullptr};
        int strides[4] = {static_cast<int>(stride), 0, 0, 0};
        sws_scale(scaler.get(), frame->data, frame->linesize, 0, height, planes, strides);
        // Moves each row from its padded offset y*stride down to y*row; row 0 is already in place,
        // and memmove copes with the overlap. With width 100, row 1 moves from byte 448 to byte
        // 400. When stride equals row nothing moves.
        for (std::size_t y = 1; y < static_cast<std::size_t>(height) && stride != row; ++y) {
            std::memmove(picture.data.data() + y * row, picture.data.data() + y * stride, row);
        }
        // Drops the padding and spare tail, leaving exactly width*4*height bytes.
        picture.data.resize(row * height);
        return picture;
    }
};

std::expected<VideoDecoder, Error> VideoDecoder::create(protocol::VideoCodec codec) {
    // Decoder banners and stream notes are FFmpeg's own chatter; errors reach the caller.
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* decoder = avcodec_find_decoder(static_cast<AVCodecID>(ffmpeg_codec_id(codec)));
    if (decoder == nullptr) {
        return std::unexpected(Error("no FFmpeg decoder for " + std::string(codec.display())));
    }
    auto state = std::make_unique<State>();
    state->context.reset(avcodec_alloc_context3(decoder));
    // A null context, frame or packet all mean an allocation failed.
    if (!state->context || !state->frame || !state->packet) {
        return std::unexpected(Error("out of memory creating a decoder"));
    }
    if (int ret = avcodec_open2(state->context.get(), decoder, nullptr); ret < 0) {
        return std::unexpected(Error("open decoder " + std::string(decoder->name) + ": " + codec::av_error_text(ret)));
    }
    return VideoDecoder(std::move(state));
}

VideoDecoder::VideoDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
VideoDecoder::VideoDecoder(VideoDecoder&&) noexcept = default;
VideoDecoder& VideoDecoder::operator=(VideoDecoder&&) noexcept = default;
VideoDecoder::~VideoDecoder() = default;

std::expected<std::vector<RgbaFrame>, Error> VideoDecoder::decode(std::span<const uint8_t> packet) {
    AVPacket* pkt = state_->packet.get();
    // An empty span gives a zero-length packet, which is why the copy below is skipped.
    if (int ret = av_new_packet(pkt, static_cast<int>(packet.size())); ret < 0) {
        return std::unexpected(Error("decode: " + codec::av_error_text(ret)));
    }
    if (!packet.empty()) {
        std::memcpy(pkt->data, packet.data(), packet.size());
    }
    int ret = avcodec_send_packet(state_->context.get(), pkt);
    // Unreferenced at once, so the next decode can refill the same packet.
    av_packet_unref(pkt);
    // EAGAIN from sending is not reported; the pictures already ready are drained either way.
    if (ret < 0 && ret != AVERROR(EAGAIN)) {
        return std::unexpected(Error("decode: " + codec::av_error_text(ret)));
    }
    return state_->receive_all();
}

std::expected<std::vector<RgbaFrame>, Error> VideoDecoder::flush() {
    // A null packet starts draining; EOF means draining had already begun, so a second flush still
    // returns what is left, possibly nothing.
    if (int ret = avcodec_send_packet(state_->context.get(), nullptr); ret < 0 && ret != AVERROR_EOF) {
        return std::unexpected(Error("decode: " + codec::av_error_text(ret)));
    }
    return state_->receive_all();
}

}  // namespace zephrane::client
