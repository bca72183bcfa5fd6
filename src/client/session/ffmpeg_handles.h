/*
 * Deleters that let std::unique_ptr own FFmpeg codec contexts, frames, packets, scaler contexts
 * and bitstream-filter contexts, plus a helper that turns an FFmpeg error code into text.
 */
#pragma once
// Owning handles for the FFmpeg objects the client's media tools use.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

namespace zephrane::client::ff {

struct CodecContextFree {
    // The free functions that take a pointer's address null only this local copy; the unique_ptr
    // gives up its own pointer when it calls the deleter.
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct BsfFree {
    void operator()(AVBSFContext* b) const { av_bsf_free(&b); }
};

using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Sws = std::unique_ptr<SwsContext, SwsFree>;
using Bsf = std::unique_ptr<AVBSFContext, BsfFree>;

inline std::string error_text(int errnum) {
    // AV_ERROR_MAX_STRING_SIZE is the buffer size FFmpeg sets for its error strings; the text is
    // copied out into the returned std::string.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(errnum, text, sizeof text);
    return text;
}

}  // namespace zephrane::client::ff
