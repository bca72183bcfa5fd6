#pragma once
// Owning handles for FFmpeg objects, so that every allocation is released on every path; the
// server's encoder and the client's decoder and media files use them alike. Only forward
// declarations here: users of the encoder don't need FFmpeg's headers.
#include <memory>
#include <string>

struct AVBSFContext;
struct AVCodecContext;
struct AVDictionary;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace zephrane::codec {

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const;
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const;
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const;
};
struct SwsContextDeleter {
    void operator()(SwsContext* context) const;
};
struct BsfContextDeleter {
    void operator()(AVBSFContext* context) const;
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;
using BsfContextPtr = std::unique_ptr<AVBSFContext, BsfContextDeleter>;

// An option dictionary; FFmpeg takes it by AVDictionary** and may replace it.
class Dictionary {
public:
    Dictionary() = default;
    ~Dictionary();
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;

    void set(const std::string& key, const std::string& value);
    AVDictionary** out() { return &dict_; }

private:
    AVDictionary* dict_ = nullptr;
};

// FFmpeg's text for an error code (av_strerror), e.g. "Invalid argument".
std::string av_error_text(int errnum);

// Sends FFmpeg's own log output to the "zephrane_codec::encoder" logger at debug level, so
// that failing hardware probes don't scribble on standard error. Idempotent.
void init_ffmpeg();

}  // namespace zephrane::codec
