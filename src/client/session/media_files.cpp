/*
 * Writes one RGBA picture as a PNG through FFmpeg's encoder, and muxes the server's
 * already-encoded video packets, with optional Opus sound, into a Matroska file without
 * re-encoding. MatroskaRecorder keeps everything in a State. create only stores the path and the
 * audio choice, and the first key frame given to add opens the output and writes the header. Later
 * add calls time-stamp and write packets, and finish writes the trailer. Video and audio keep
 * separate last times but share the first key frame's capture time as zero.
 */
#include "client/session/media_files.h"

#include "client/session/video_decoder.h"
#include "codec/ffmpeg_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstring>
#include <fstream>

namespace zephrane::client {
namespace {

// Prefixes FFmpeg's text for errnum with what failed, as in "write packet: ...".
Error ffmpeg_error(const std::string& what, int errnum) { return Error(what + ": " + codec::av_error_text(errnum)); }

}  // namespace

std::expected<void, Error> write_png(const RgbaFrame& picture, const std::filesystem::path& path) {
    const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (png == nullptr) {
        return std::unexpected(Error("FFmpeg has no PNG encoder"));
    }
    codec::CodecContextPtr context(avcodec_alloc_context3(png));
    codec::FramePtr frame(av_frame_alloc());
    codec::PacketPtr packet(av_packet_alloc());
    if (!context || !frame || !packet) {
        return std::unexpected(Error("out of memory encoding PNG"));
    }
    context->width = static_cast<int>(picture.width);
    context->height = static_cast<int>(picture.height);
    context->pix_fmt = AV_PIX_FMT_RGBA;
    // Encoders check for a time base when opened; a lone picture needs no real one, so 1/1 is
    // used.
    context->time_base = AVRational{1, 1};
    if (int ret = avcodec_open2(context.get(), png, nullptr); ret < 0) {
        return std::unexpected(ffmpeg_error("open PNG encoder", ret));
    }
    frame->width = context->width;
    frame->height = context->height;
    frame->format = AV_PIX_FMT_RGBA;
    if (int ret = av_frame_get_buffer(frame.get(), 0); ret < 0) {
        return std::unexpected(ffmpeg_error("PNG frame", ret));
    }
    // Rows are copied one at a time because the frame's linesize may be padded beyond width*4,
    // while picture.data is read as tightly packed rows: a 100-pixel row is 400 bytes at offset
    // y*400.
    const std::size_t row = static_cast<std::size_t>(picture.width) * 4;
    for (uint32_t y = 0; y < picture.height; ++y) {
        std::memcpy(frame->data[0] + static_cast<std::size_t>(y) * frame->linesize[0], picture.data.data() + y * row,
                    row);
    }
    // One frame in, one packet out: the PNG encoder turns each frame into a whole image, so no
    // flush follows.
    if (int ret = avcodec_send_frame(context.get(), frame.get()); ret < 0) {
        return std::unexpected(ffmpeg_error("encode PNG", ret));
    }
    if (int ret = avcodec_receive_packet(context.get(), packet.get()); ret < 0) {
        return std::unexpected(ffmpeg_error("encode PNG", ret));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(packet->data), packet->size);
    out.close();
    // Checking the stream after close catches both write and flush failures.
    if (!out) {
        return std::unexpected(Error("cannot write " + path.string()));
    }
    return {};
}

// format owns the output and its streams; stream and audio point into it. header_written marks a
// successful open. last_pts and last_audio_pts start at -1, so the first pts can be 0.
struct MatroskaRecorder::State {
    std::filesystem::path path;
    AVFormatContext* format = nullptr;
    AVStream* stream = nullptr;
    bool with_audio = false;
    AVStream* audio = nullptr;
    int64_t last_audio_pts = -1;
    bool header_written = false;
    bool finished = false;
    uint64_t first_timestamp_us = 0;
    int64_t last_pts = -1;
    std::size_t packets = 0;

    // A recorder dropped without finish still gets its trailer. After finish, avio_closep has
    // nulled pb, and only the context is freed here.
    ~State() {
        if (format != nullptr) {
            if (header_written && !finished) {
                av_write_trailer(format);
            }
            if (format->pb != nullptr) {
                avio_closep(&format->pb);
            }
            avformat_free_context(format);
        }
    }

    // Codec parameters for the stream, with the decoder configuration (SPS/PPS, sequence
    // header) pulled out of the first key frame where the codec keeps it in band.
    std::expected<void, Error> open(const protocol::VideoFrame& first) {
        // A first frame with no codec is taken as H.264.
        const auto codec = first.codec.value_or(protocol::VideoCodec::H264);
        if (int ret = avformat_alloc_output_context2(&format, nullptr, "matroska", path.c_str()); ret < 0) {
            return std::unexpected(ffmpeg_error("create Matroska output", ret));
        }
        stream = avformat_new_stream(format, nullptr);
        if (stream == nullptr) {
            return std::unexpected(Error("out of memory creating the video stream"));
        }
        AVCodecParameters* par = stream->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = static_cast<AVCodecID>(ffmpeg_codec_id(codec));
        par->width = first.width;
        par->height = first.height;
        if (auto extradata = extract_extradata(par, first.data); !extradata) {
            return extradata;
        }
        // Milliseconds, like next_pts. The muxer may change time_base while writing the header,
        // which is why write rescales into target->time_base.
        stream->time_base = AVRational{1, 1000};
        if (with_audio) {
            if (auto added = add_opus_stream(); !added) {
                return added;
            }
        }
        // The file on disk is created only here, after both streams are set up.
        if (int ret = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE); ret < 0) {
            return std::unexpected(ffmpeg_error("open " + path.string(), ret));
        }
        if (int ret = avformat_write_header(format, nullptr); ret < 0) {
            return std::unexpected(ffmpeg_error("write Matroska header", ret));
        }
        // Set only once the header is written, so after a failed open the next key frame given to
        // add runs open again.
        header_written = true;
        // The capture time of the first key frame becomes time zero for both tracks.
        first_timestamp_us = first.timestamp_us;
        return {};
    }

    // 48 kHz stereo Opus. Matroska carries the Opus identification header as the track's
    // private data: "OpusHead", version 1, 2 channels, 312 samples of pre-skip, the input
    // rate, no gain, channel mapping family 0 (all little-endian).
    std::expected<void, Error> add_opus_stream() {
        audio = avformat_new_stream(format, nullptr);
        if (audio == nullptr) {
            return std::unexpected(Error("out of memory creating the audio stream"));
        }
        AVCodecParameters* par = audio->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_OPUS;
        par->sample_rate = 48000;
        av_channel_layout_default(&par->ch_layout, 2);
        static constexpr uint8_t opus_head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01,
                                                  0x80, 0xBB, 0x00, 0x00, 0, 0, 0};
        // The extradata gets FFmpeg's input padding and is allocated with av_mallocz, because
        // codec parameters free it with FFmpeg's allocator.
        par->extradata = static_cast<uint8_t*>(av_mallocz(sizeof opus_head + AV_INPUT_BUFFER_PADDING_SIZE));
        if (par->extradata == nullptr) {
            return std::unexpected(Error("out of memory"));
        }
        std::memcpy(par->extradata, opus_head, sizeof opus_head);
        par->extradata_size = sizeof opus_head;
        audio->time_base = AVRational{1, 1000};
        return {};
    }

    // Milliseconds since the first video packet, strictly growing per track.
    int64_t next_pts(uint64_t timestamp_us, int64_t& last) const {
        // Example: with the first key frame at 1000000 us, a packet at 1033400 us gives 33 ms, and
        // a second packet with the same stamp gets 34. A stamp before the first gives 0, which is
        // then raised to last + 1.
        int64_t pts = timestamp_us >= first_timestamp_us
                          ? static_cast<int64_t>((timestamp_us - first_timestamp_us) / 1000)
                          : 0;
        if (pts <= last) {
            pts = last + 1;
        }
        last = pts;
        return pts;
    }

    // Copies the data into a fresh packet and rescales its pts from milliseconds; dts equals pts,
    // and each packet written, video or audio, counts toward packets.
    std::expected<void, Error> write(const std::vector<uint8_t>& data, AVStream* target, int64_t pts_ms, bool key) {
        codec::PacketPtr packet(av_packet_alloc());
        if (!packet || av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) {
            return std::unexpected(Error("out of memory"));
        }
        // An empty payload still makes a zero-size packet; only the copy is skipped.
        if (!data.empty()) {
            std::memcpy(packet->data, data.data(), data.size());
        }
        packet->pts = packet->dts = av_rescale_q(pts_ms, AVRational{1, 1000}, target->time_base);
        packet->stream_index = target->index;
        if (key) {
            packet->flags |= AV_PKT_FLAG_KEY;
        }
        // The interleaving call orders packets of both tracks by time before they reach the file.
        if (int ret = av_interleaved_write_frame(format, packet.get()); ret < 0) {
            return std::unexpected(ffmpeg_error("write packet", ret));
        }
        ++packets;
        return {};
    }

    static std::expected<void, Error> extract_extradata(AVCodecParameters* par, const std::vector<uint8_t>& data) {
        if (par->codec_id == AV_CODEC_ID_VP8 || par->codec_id == AV_CODEC_ID_VP9) {
            return {};  // Matroska needs no codec private data for VP8/VP9
        }
        const AVBitStreamFilter* filter = av_bsf_get_by_name("extract_extradata");
        AVBSFContext* raw = nullptr;
        if (filter == nullptr || av_bsf_alloc(filter, &raw) < 0) {
            return std::unexpected(Error("FFmpeg lacks the extract_extradata filter"));
        }
        // The filter gets the stream's codec parameters and one copy of the first key frame.
        codec::BsfContextPtr bsf(raw);
        avcodec_parameters_copy(bsf->par_in, par);
        if (int ret = av_bsf_init(bsf.get()); ret < 0) {
            return std::unexpected(ffmpeg_error("extract_extradata", ret));
        }
        codec::PacketPtr packet(av_packet_alloc());
        if (!packet || av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) {
            return std::unexpected(Error("out of memory"));
        }
        std::memcpy(packet->data, data.data(), data.size());
        if (int ret = av_bsf_send_packet(bsf.get(), packet.get()); ret < 0) {
            return std::unexpected(ffmpeg_error("extract_extradata", ret));
        }
        // With no output or no side data, the parameters stay without extradata and open goes on
        // to write the header.
        if (av_bsf_receive_packet(bsf.get(), packet.get()) >= 0) {
            size_t size = 0;
            const uint8_t* extradata = av_packet_get_side_data(packet.get(), AV_PKT_DATA_NEW_EXTRADATA, &size);
            if (extradata != nullptr && size > 0) {
                par->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
                if (par->extradata == nullptr) {
                    return std::unexpected(Error("out of memory"));
                }
                std::memcpy(par->extradata, extradata, size);
                par->extradata_size = static_cast<int>(size);
            }
        }
        return {};
    }
};

// Nothing is opened here: the file is created only when the first key frame reaches add.
std::expected<MatroskaRecorder, Error> MatroskaRecorder::create(const std::filesystem::path& path, bool with_audio) {
    auto state = std::make_unique<State>();
    state->path = path;
    state->with_audio = with_audio;
    return MatroskaRecorder(std::move(state));
}

MatroskaRecorder::MatroskaRecorder(std::unique_ptr<State> state) : state_(std::move(state)) {}
MatroskaRecorder::MatroskaRecorder(MatroskaRecorder&&) noexcept = default;
MatroskaRecorder& MatroskaRecorder::operator=(MatroskaRecorder&&) noexcept = default;
MatroskaRecorder::~MatroskaRecorder() = default;

std::size_t MatroskaRecorder::packets() const { return state_->packets; }

std::expected<void, Error> MatroskaRecorder::add(const protocol::VideoFrame& frame) {
    State& s = *state_;
    if (!s.header_written) {
        // Packets before the first key frame are dropped, and add reports success.
        if (frame.frame_type != protocol::FrameType::Keyframe) {
            return {};
        }
        if (auto opened = s.open(frame); !opened) {
            return opened;
        }
    }
    // Matroska needs growing times, and packets of one capture share its time stamp.
    const int64_t pts = s.next_pts(frame.timestamp_us, s.last_pts);
    return s.write(frame.data, s.stream, pts, frame.frame_type == protocol::FrameType::Keyframe);
}

std::expected<void, Error> MatroskaRecorder::add(const protocol::AudioChunk& chunk) {
    State& s = *state_;
    // Checked first, so this error comes even before the first key frame.
    if (!s.with_audio) {
        return std::unexpected(Error("this recording has no audio track"));
    }
    // Sound stamped before the first key frame would get pts 0 and push later chunks forward, so
    // it is skipped.
    if (!s.header_written || chunk.timestamp_us < s.first_timestamp_us) {
        return {};
    }
    const int64_t pts = s.next_pts(chunk.timestamp_us, s.last_audio_pts);
    // Every Opus packet is flagged as key.
    return s.write(chunk.data, s.audio, pts, true);
}

std::expected<void, Error> MatroskaRecorder::finish() {
    State& s = *state_;
    if (!s.header_written) {
        return std::unexpected(Error("no key frame arrived: nothing to record"));
    }
    // A second finish does nothing and reports success.
    if (s.finished) {
        return {};
    }
    // Set before the trailer, so the destructor does not write the trailer again after it fails
    // here.
    s.finished = true;
    if (int ret = av_write_trailer(s.format); ret < 0) {
        return std::unexpected(ffmpeg_error("write Matroska trailer", ret));
    }
    if (int ret = avio_closep(&s.format->pb); ret < 0) {
        return std::unexpected(ffmpeg_error("close " + s.path.string(), ret));
    }
    return {};
}

}  // namespace zephrane::client
