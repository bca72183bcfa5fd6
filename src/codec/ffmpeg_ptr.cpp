/*
 * Implements the deleters, the option dictionary, the error text and the log hook declared in
 * ffmpeg_ptr.h. Each deleter hands its pointer to FFmpeg's matching free call. init_ffmpeg
 * installs forward_ffmpeg_log once per process; after that, FFmpeg's lines go to the encoder
 * logger at debug level.
 */
#include "codec/ffmpeg_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "common/log.h"

namespace zephrane::codec {

void CodecContextDeleter::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}
void FrameDeleter::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void PacketDeleter::operator()(AVPacket* packet) const { av_packet_free(&packet); }
void SwsContextDeleter::operator()(SwsContext* context) const { sws_freeContext(context); }
void BsfContextDeleter::operator()(AVBSFContext* context) const { av_bsf_free(&context); }

Dictionary::~Dictionary() { av_dict_free(&dict_); }

// With flags 0, setting a key again replaces its earlier value.
void Dictionary::set(const std::string& key, const std::string& value) {
    av_dict_set(&dict_, key.c_str(), value.c_str(), 0);
}

std::string av_error_text(int errnum) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // When FFmpeg has no text for the code, the number itself is returned, as "error " followed by
    // errnum.
    if (av_strerror(errnum, text, sizeof text) < 0) {
        return "error " + std::to_string(errnum);
    }
    return text;
}

namespace {

void forward_ffmpeg_log(void* object, int level, const char* format, va_list args) {
    // Drops messages above FFmpeg's own log level before any formatting, then also skips
    // formatting when the logger would not emit debug.
    if (level > av_log_get_level()) return;
    static const auto log = logger("zephrane_codec::encoder");
    if (!log->should_log(spdlog::level::debug)) return;
    // FFmpeg may build one line from several calls; the prefix state carries across them.
    thread_local int print_prefix = 1;
    // Longer lines are cut to fit the 1024-byte buffer.
    char line[1024];
    av_log_format_line2(object, level, format, args, line, sizeof line, &print_prefix);
    // Trailing line breaks are stripped because the logger ends each entry itself; a line that is
    // empty after stripping is not logged.
    std::size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    if (length > 0) log->debug("ffmpeg: {}", std::string_view(line, length));
}

}  // namespace

void init_ffmpeg() {
    static std::once_flag once;
    // call_once makes repeated or concurrent calls install the callback only once.
    std::call_once(once, [] { av_log_set_callback(forward_ffmpeg_log); });
}

}  // namespace zephrane::codec
