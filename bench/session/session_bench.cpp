// The session path end to end, on the sway-backed cage stand-in showing the fixture app, for
// each software encoder at 1280x720 and 1920x1080.
//
//   session_bench [--frames N] [--trials N] [--seconds S] [--size WxH]... [--encoder NAME]... [--all-codecs]
//                 [--stage 1|2] 2>/dev/null
//
// (the encoders print their own banners on standard error; the figures go to standard output)
//
// Stage 1, in this process (the capture thread's steps, timed one by one): capture_pixels,
// the RGBA→YUV conversion, and our encoder's encode_frame, against a plain FFmpeg encode
// (libswscale + libavcodec with the same options) of the same captured frames in the same
// run. "held" is how many frames went in before the first packet came out, with the shipped
// tuning and with the real-time settings taken out ("no-rt": no tune=zerolatency for
// x264/x265, no deadline/cpu-used/lag-in-frames for libvpx).
//
// Stage 2, through zephrane-server and the client library: frames per second delivered to a
// client while the picture changes 10 times a second; the time from a packet's capture time
// stamp (taken right after capture, before encoding) to its arrival at the client
// (loopback, so arrival is when it left the server); and the delay from asking the fixture
// app for a new colour (SIGUSR1) to the first decoded picture showing it at the client.
// Each row is measured over TCP and over QUIC (video on its own stream) against the same
// server, and the QUIC/TCP ratios are printed beside them.
//
//   --stage 1|2   run only that stage
//   --all-codecs  stage 2 also (or, without --encoder, only) for a client that lists every codec,
//                 so the server's own encoder choice is measured
//
// Needs root (compositors run as a throwaway user created here). Not part of ctest.
#include "bench_support.h"
#include "client/client.h"
#include "client/session/session.h"
#include "client/session/video_stream.h"
#include "codec/encoder.h"
#include "compositor/session/compositor.h"
#include "compositor/wayland/shm.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"
#include "test_app_pattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace zephrane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::app_pid;
using bench::cpu_ms;
using bench::fixture_app;
using bench::fmt_stats;
using bench::ms_since;
using bench::shows_color;
using bench::stats;
using bench::Stats;
using bench::unix_us;
using bench::wait_for_app;
using codec::EncoderBackend;

namespace {

const std::string USER_NAME = test::unique_user_name("zph_session_bench");
constexpr const char* USER_PASSWORD = "session-bench-pw-3";

struct Size {
    uint32_t width, height;
};

struct Options {
    int frames = 60;
    int trials = 15;
    double seconds = 5;
    std::vector<Size> sizes;
    std::vector<EncoderBackend> encoders;
    bool all_codecs = false;  // stage 2: also a client that lists every codec
    int stage = 0;  // 0: both
};

// ---- the fixture app ----

// ---- stage 1: capture, conversion, encode ----

// The shipped tuning without its real-time settings.
codec::Tuning without_realtime(codec::Tuning tuning) {
    std::erase_if(tuning.options, [](const auto& option) {
        return (option.first == "tune" && option.second == "zerolatency") || option.first == "deadline" ||
               option.first == "cpu-used" || option.first == "lag-in-frames";
    });
    return tuning;
}

// Our encoder over the frames: per-frame encode_frame time and frames held before the first
// packet.
struct OursResult {
    std::vector<double> encode_ms;
    int held = -1;
};

std::optional<OursResult> run_ours(EncoderBackend backend, const codec::EncoderConfig& config, const codec::Tuning& tuning,
                                   const std::vector<RgbaFrame>& frames) {
    auto encoder = codec::FfmpegVideoEncoder::create(backend, config, tuning);
    if (!encoder) {
        std::fprintf(stderr, "  %s: %s\n", std::string(codec::to_string(backend)).c_str(),
                     codec::to_string(encoder.error()).c_str());
        return std::nullopt;
    }
    OursResult result;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto start = Clock::now();
        auto packets = (*encoder)->encode_frame(frames[i].data, i, false);
        result.encode_ms.push_back(ms_since(start));
        if (packets && !packets->empty() && result.held < 0) {
            result.held = static_cast<int>(i);
        }
    }
    return result;
}

// Plain FFmpeg: the same options, the conversion and the encode timed apart.
struct PlainResult {
    std::vector<double> convert_ms;
    std::vector<double> encode_ms;
};

std::optional<PlainResult> run_plain(EncoderBackend backend, const codec::EncoderConfig& config,
                                     const codec::Tuning& tuning, const std::vector<RgbaFrame>& frames) {
    const auto& info = codec::info(backend);
    const AVCodec* encoder = avcodec_find_encoder_by_name(std::string(info.ffmpeg_name).c_str());
    if (encoder == nullptr) {
        return std::nullopt;
    }
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    const AVPixelFormat format = info.pixel_format == codec::PixelFormat::Nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    context->width = static_cast<int>(config.width);
    context->height = static_cast<int>(config.height);
    context->pix_fmt = format;
    context->time_base = AVRational{1, static_cast<int>(config.frame_rate)};
    context->gop_size = static_cast<int>(config.keyframe_interval);
    if (tuning.thread_count && (encoder->capabilities & AV_CODEC_CAP_OTHER_THREADS)) {
        context->thread_count = *tuning.thread_count;
    }
    if (tuning.set_bitrate) {
        context->bit_rate = int64_t{config.bitrate_kbps} * 1000;
    }
    if (tuning.zero_max_b_frames) {
        context->max_b_frames = 0;
    }
    AVDictionary* options = nullptr;
    for (const auto& [key, value] : tuning.options) {
        av_dict_set(&options, key.c_str(), value.c_str(), 0);
    }
    const int opened = avcodec_open2(context, encoder, &options);
    av_dict_free(&options);
    if (opened < 0) {
        avcodec_free_context(&context);
        return std::nullopt;
    }
    SwsContext* scaler = sws_getContext(context->width, context->height, AV_PIX_FMT_RGBA, context->width,
                                        context->height, format, SWS_BILINEAR, nullptr, nullptr, nullptr);
    AVFrame* yuv = av_frame_alloc();
    yuv->format = format;
    yuv->width = context->width;
    yuv->height = context->height;
    av_frame_get_buffer(yuv, 32);
    AVPacket* packet = av_packet_alloc();
    PlainResult result;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        av_frame_make_writable(yuv);
        const uint8_t* src[4] = {frames[i].data.data(), nullptr, nullptr, nullptr};
        const int src_stride[4] = {context->width * 4, 0, 0, 0};
        auto start = Clock::now();
        sws_scale(scaler, src, src_stride, 0, context->height, yuv->data, yuv->linesize);
        result.convert_ms.push_back(ms_since(start));
        yuv->pts = static_cast<int64_t>(i);
        start = Clock::now();
        avcodec_send_frame(context, yuv);
        while (avcodec_receive_packet(context, packet) == 0) {
            av_packet_unref(packet);
        }
        result.encode_ms.push_back(ms_since(start));
    }
    avcodec_send_frame(context, nullptr);
    while (avcodec_receive_packet(context, packet) == 0) {
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_frame_free(&yuv);
    sws_freeContext(scaler);
    avcodec_free_context(&context);
    return result;
}

void part_one(const Options& options, const fs::path& events, const fs::path& logs) {
    std::printf("\n== Stage 1: capture thread steps in-process (ms per frame: median p95) ==\n");
    std::printf("%-36s %15s %15s %15s %15s %6s %s\n", "encoder @ size", "capture", "convert", "our encode",
                "plain encode", "ratio", "held rt/no-rt");
    for (const Size& size : options.sizes) {
        compositor::CompositorConfig config{fixture_app(events), std::nullopt, size.width, size.height};
        auto previous = app_pid(events);
        auto created = compositor::Compositor::create(
            config, (logs / "part1.log").string(), std::string(USER_NAME),
            {compositor::CompositorProgram::Sway, compositor::CompositorProgram::Sway});
        if (!created) {
            std::fprintf(stderr, "compositor: %s\n", created.error().to_string().c_str());
            std::exit(1);
        }
        const pid_t app = wait_for_app(events, previous);
        // Let the app paint its first picture at the final size.
        std::this_thread::sleep_for(500ms);

        // Capture at the session's pace, changing the picture every frame so the encoders
        // have work to do.
        std::vector<RgbaFrame> frames;
        std::vector<double> capture_ms;
        for (int i = 0; i < options.frames; ++i) {
            ::kill(app, SIGUSR1);
            auto start = Clock::now();
            auto pixels = created->compositor.capture_pixels(compositor::CaptureRequest{});
            capture_ms.push_back(ms_since(start));
            if (!pixels || !*pixels) {
                std::fprintf(stderr, "capture: %s\n", pixels ? "no picture" : pixels.error().to_string().c_str());
                std::exit(1);
            }
            // The encoders below take RGBA; that copy is not part of the capture thread's work.
            const PixelView& view = **pixels;
            frames.push_back(RgbaFrame{view.width, view.height, compositor::rgba_from_view(view, false)});
            std::this_thread::sleep_until(start + 33ms);
        }
        const Stats capture = stats(capture_ms);
        ::kill(-static_cast<pid_t>(created->pid), SIGTERM);

        for (EncoderBackend backend : options.encoders) {
            codec::EncoderConfig encoder_config{.preset = std::nullopt, .extra_params = std::nullopt,
                                                .width = frames.front().width, .height = frames.front().height,
                                                .frame_rate = 30, .bitrate_kbps = codec::bitrate_kbps_for_quality(75),
                                                .keyframe_interval = 30, .crf = std::nullopt};
            const codec::Tuning shipped = codec::tuning_for(backend, encoder_config);
            // Three rounds of plain and ours in turn; each side's round with the lowest median
            // counts (the machine is shared, so single runs pick up other work).
            std::optional<OursResult> ours;
            std::optional<PlainResult> plain;
            auto total = [](const std::vector<double>& v) { return stats(v).median; };
            for (int round = 0; round < 3; ++round) {
                auto p = run_plain(backend, encoder_config, shipped, frames);
                auto o = run_ours(backend, encoder_config, shipped, frames);
                if (!p || !o) {
                    break;
                }
                if (!plain || total(p->encode_ms) + total(p->convert_ms) <
                                  total(plain->encode_ms) + total(plain->convert_ms)) {
                    plain = std::move(p);
                }
                if (!ours || total(o->encode_ms) < total(ours->encode_ms)) {
                    ours = std::move(o);
                }
            }
            auto no_rt = run_ours(backend, encoder_config, without_realtime(shipped), frames);
            if (!ours || !plain || !no_rt) {
                continue;
            }
            const Stats our_encode = stats(ours->encode_ms);
            std::vector<double> plain_total;
            for (std::size_t i = 0; i < plain->encode_ms.size(); ++i) {
                plain_total.push_back(plain->convert_ms[i] + plain->encode_ms[i]);
            }
            const Stats plain_encode = stats(plain->encode_ms);
            double our_sum = 0, plain_sum = 0;
            for (double v : ours->encode_ms) our_sum += v;
            for (double v : plain_total) plain_sum += v;
            char label[64];
            std::snprintf(label, sizeof label, "%s @ %ux%u", std::string(codec::to_string(backend)).c_str(),
                          frames.front().width, frames.front().height);
            auto held = [&](int frames_held) {
                return frames_held < 0 ? ">" + std::to_string(frames.size()) : std::to_string(frames_held);
            };
            std::printf("%-36s %15s %15s %15s %15s %6.2f %6s/%s\n", label, fmt_stats(capture).c_str(),
                        fmt_stats(stats(plain->convert_ms)).c_str(), fmt_stats(our_encode).c_str(),
                        fmt_stats(plain_encode).c_str(), our_sum / plain_sum, held(ours->held).c_str(),
                        held(no_rt->held).c_str());
            std::fflush(stdout);
        }
    }
    std::printf("ratio: total time of our encode_frame (conversion included) / plain FFmpeg conversion + encode\n");
}

// ---- stage 2: through the server ----

struct Measured {
    double fps = 0;
    double server_ms_per_frame = 0;  // server CPU (all threads) per delivered frame while changing
    double still_percent = 0;        // server CPU share of one core while the picture is still
    int still_packets = 0;           // packets received over 5 s of a still picture
    Stats stamp_to_client;
    Stats delays;
};

// One session over one transport: fps while the picture changes, then colour changes.
std::optional<Measured> measure(const Options& options, const client::Target& target,
                                const std::vector<protocol::VideoCodec>& codecs, const Size& size,
                                const fs::path& events, pid_t server_pid) {
    auto connected = client::Client::connect(target);
    if (!connected || !connected->hello() || !connected->authenticate(USER_NAME, USER_PASSWORD)) {
        std::fprintf(stderr, "cannot connect to the server (%s)\n", client::describe(target).c_str());
        return std::nullopt;
    }
    client::Client& client = *connected;
    protocol::SessionCreate request;
    request.mode = fixture_app(events);
    request.width = size.width;
    request.height = size.height;
    request.supported_codecs = codecs;
    auto previous = app_pid(events);
    auto ready = client::create_session(client, request);
    if (!ready) {
        std::fprintf(stderr, "create: %s\n", ready.error().report().c_str());
        return std::nullopt;
    }
    const pid_t app = wait_for_app(events, previous);
    client::VideoStream stream(client);

    // Frames delivered while the picture changes ten times a second.
    std::atomic<bool> changing{true};
    std::atomic<uint32_t> changes{0};
    std::thread changer([&] {
        while (changing) {
            ::kill(app, SIGUSR1);
            ++changes;
            std::this_thread::sleep_for(100ms);
        }
    });
    std::vector<double> stamp_to_client;
    int frames = 0;
    const double cpu_start = cpu_ms(server_pid);
    const auto start = Clock::now();
    while (ms_since(start) < options.seconds * 1000) {
        auto received = stream.next();
        if (!received) {
            std::fprintf(stderr, "stream: %s\n", received.error().report().c_str());
            break;
        }
        ++frames;
        stamp_to_client.push_back((static_cast<double>(unix_us()) - received->frame.timestamp_us) / 1000.0);
    }
    Measured measured;
    measured.fps = frames * 1000.0 / ms_since(start);
    measured.server_ms_per_frame = (cpu_ms(server_pid) - cpu_start) / std::max(frames, 1);
    changing = false;
    changer.join();
    uint32_t color = changes.load();

    // Colour change → first decoded picture that shows it.
    std::vector<double> delays;
    for (int trial = 0; trial < options.trials; ++trial) {
        // Let the stream settle on the current colour first.
        for (int i = 0; i < 60; ++i) {
            auto picture = stream.next_picture();
            if (picture && shows_color(*picture, color)) {
                break;
            }
        }
        ++color;
        const auto asked = Clock::now();
        ::kill(app, SIGUSR1);
        for (int i = 0; i < 120; ++i) {
            auto picture = stream.next_picture();
            if (!picture) {
                break;
            }
            if (shows_color(*picture, color)) {
                delays.push_back(ms_since(asked));
                break;
            }
        }
    }
    measured.stamp_to_client = stats(stamp_to_client);
    measured.delays = stats(delays);

    // A still picture: server CPU and packets over 5 s, after 1 s to settle.
    const auto settle = Clock::now();
    while (ms_since(settle) < 1000 && stream.next(std::chrono::milliseconds(200))) {
    }
    const double still_cpu_start = cpu_ms(server_pid);
    const auto still_start = Clock::now();
    while (ms_since(still_start) < 5000) {
        const auto left = std::chrono::milliseconds(static_cast<int>(5000 - ms_since(still_start)) + 1);
        if (stream.next(left)) {
            ++measured.still_packets;
        }
    }
    measured.still_percent = (cpu_ms(server_pid) - still_cpu_start) * 100.0 / ms_since(still_start);
    (void)client::close_current_session(client);
    return measured;
}

void part_two(const Options& options, const fs::path& runtime, const fs::path& logs, const fs::path& events) {
    std::printf("\n== Stage 2: through zephrane-server to a client, over TCP and over QUIC ==\n");
    std::printf("%-44s %6s %9s %17s %25s %7s %9s %8s\n", "encoder @ size, transport", "fps", "srv ms/f",
                "stamp->client ms", "colour change->shown ms", "trials", "still %", "still pk");
    bench::Server server = bench::start_server(runtime, logs);
    const client::TcpTarget tcp{"127.0.0.1", server.port, std::nullopt};
    client::TlsOptions trust;
    trust.trust_cert = server.config / "zephrane" / "cert.pem";
    const client::QuicTarget quic{"127.0.0.1", server.port, trust};
    // One row per encoder (the client lists only its codec), and one for a client that lists
    // every codec, where the server's choice decides.
    std::vector<std::pair<std::string, std::vector<protocol::VideoCodec>>> clients;
    for (EncoderBackend backend : options.encoders) {
        clients.emplace_back(codec::to_string(backend), std::vector{codec::codec_of(backend)});
    }
    if (options.all_codecs) {
        clients.emplace_back("every codec", protocol::VideoCodec::all_preferred());
    }
    for (const auto& [name, codecs] : clients) {
        for (const Size& size : options.sizes) {
            char label[64];
            std::snprintf(label, sizeof label, "%s @ %ux%u", name.c_str(), size.width, size.height);
            std::optional<Measured> over_tcp = measure(options, tcp, codecs, size, events, server.process->pid());
            std::optional<Measured> over_quic = measure(options, quic, codecs, size, events, server.process->pid());
            for (const auto& [transport, measured] : {std::pair{"TCP", over_tcp}, std::pair{"QUIC", over_quic}}) {
                if (measured) {
                    std::printf("%-44s %6.1f %9.2f %17s %25s %4zu/%d %9.1f %8d\n",
                                (std::string(label) + ", " + transport).c_str(), measured->fps,
                                measured->server_ms_per_frame, fmt_stats(measured->stamp_to_client).c_str(),
                                fmt_stats(measured->delays).c_str(), measured->delays.count, options.trials,
                                measured->still_percent, measured->still_packets);
                }
            }
            if (over_tcp && over_quic && over_tcp->fps > 0 && over_tcp->delays.median > 0) {
                std::printf("%-44s %6.2f %17s %17.2f\n", (std::string(label) + ", QUIC/TCP").c_str(),
                            over_quic->fps / over_tcp->fps, "", over_quic->delays.median / over_tcp->delays.median);
            }
            std::fflush(stdout);
        }
    }
    std::printf("srv ms/f: server CPU (all threads) per delivered frame while the picture changes;\n"
                "still %%/pk: server CPU share of one core and packets received over 5 s of a still picture.\n");
    std::printf("stamp->client: from the capture time stamp (after capture, before encoding) to arrival;\n"
                "capture start -> packet leaving the server = stage 1's capture time + this.\n"
                "QUIC/TCP: fps ratio and median colour-change delay ratio.\n");
}

std::optional<Size> parse_size(const char* text) {
    unsigned w = 0, h = 0;
    if (std::sscanf(text, "%ux%u", &w, &h) != 2) {
        return std::nullopt;
    }
    return Size{w, h};
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::map<std::string, EncoderBackend> by_name = {
        {"libx264", EncoderBackend::Libx264},      {"libx265", EncoderBackend::Libx265},
        {"libvpx", EncoderBackend::LibvpxVp8},     {"libvpx-vp9", EncoderBackend::LibvpxVp9},
        {"libsvtav1", EncoderBackend::SvtAv1},
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--frames") {
            options.frames = std::atoi(value());
        } else if (arg == "--trials") {
            options.trials = std::atoi(value());
        } else if (arg == "--seconds") {
            options.seconds = std::atof(value());
        } else if (arg == "--size") {
            auto size = parse_size(value());
            if (!size) {
                std::fprintf(stderr, "--size wants WIDTHxHEIGHT\n");
                return 2;
            }
            options.sizes.push_back(*size);
        } else if (arg == "--stage") {
            options.stage = std::atoi(value());
        } else if (arg == "--encoder") {
            auto found = by_name.find(value());
            if (found == by_name.end()) {
                std::fprintf(stderr, "unknown encoder; one of libx264 libx265 libvpx libvpx-vp9 libsvtav1\n");
                return 2;
            }
            options.encoders.push_back(found->second);
        } else if (arg == "--all-codecs") {
            options.all_codecs = true;
        } else {
            std::fprintf(stderr, "usage: session_bench [--frames N] [--trials N] [--seconds S] [--size WxH]... "
                                 "[--encoder NAME]... [--all-codecs] [--stage 1|2]\n");
            return 2;
        }
    }
    if (options.sizes.empty()) {
        options.sizes = {{1280, 720}, {1920, 1080}};
    }
    if (options.encoders.empty() && !options.all_codecs) {
        options.encoders = {EncoderBackend::Libx264, EncoderBackend::Libx265, EncoderBackend::LibvpxVp8,
                            EncoderBackend::LibvpxVp9, EncoderBackend::SvtAv1};
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "session_bench runs as root (compositors run as a throwaway user it creates)\n");
        return 1;
    }
    av_log_set_level(AV_LOG_ERROR);

    test::ThrowawayUser user(USER_NAME, USER_PASSWORD);
    test::TempDir runtime;
    test::TempDir logs;
    // The app writes its events (with its pid) where the user may write.
    const fs::path events = fs::path("/home") / USER_NAME / "app-events.jsonl";
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);

    if (options.stage != 2) {
        part_one(options, events, logs.path());
    }
    if (options.stage != 1) {
        part_two(options, runtime.path(), logs.path(), events);
    }
    return 0;
}
