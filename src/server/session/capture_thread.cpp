#include "server/session/capture_thread.h"

#include "codec/encoder_backend.h"
#include "codec/encoder_config.h"
#include "codec/probe.h"
#include "common/log.h"
#include "common/file_io.h"
#include "common/process_info.h"
#include "common/rgba_frame.h"
#include "server/session/session_sound.h"
#include "compositor/backend/session_processes.h"
#include "common/log_text.h"

#include <filesystem>
#include <chrono>
#include <thread>

namespace zephrane::server {
namespace {

auto transport_log() { return logger("zephrane_server::transport"); }

using Clock = std::chrono::steady_clock;

// The compositor handle and what identifies its processes, or nothing when it could not be
// started/reached (already logged).
struct Started {
    compositor::Compositor compositor;
    compositor::SessionProcesses processes;
};

// The end of a compositor log, for the server log when a start failed.
std::string log_tail(const std::filesystem::path& path) {
    constexpr std::size_t TAIL = LOG_TEXT_MAX_CHARS;
    auto text = read_regular_file(path, 64 * 1024 * 1024);
    if (!text) {
        return {};
    }
    return text->size() > TAIL ? text->substr(text->size() - TAIL) : *text;
}

// No record will ever name the log of a compositor that failed or was given up on: say what
// it holds, then remove it.
void discard_log(const std::filesystem::path& path) {
    if (const std::string tail = log_tail(path); !tail.empty()) {
        transport_log()->info("Compositor log: {}", printable(tail));
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// A new session's sink goes with a compositor that failed or was given up on.
void release_sound(const CreateStart& create) {
    if (create.sound_session) {
        release_session_sound(create.isolation_user, "", *create.sound_session);
    }
}

std::optional<Started> start_compositor(const CaptureSettings& settings) {
    auto log = transport_log();
    if (const auto* create = std::get_if<CreateStart>(&settings.start)) {
        const auto sound_env = create->sound_session
                                   ? prepare_session_sound(create->isolation_user, *create->sound_session)
                                   : std::vector<std::string>{};
        auto created = compositor::Compositor::create(settings.config, create->log_path.string(),
                                                      create->isolation_user, create->compositors, sound_env);
        if (!created) {
            log->error("Failed to create compositor: {}", created.error().to_string());
            release_sound(*create);
            discard_log(create->log_path);
            return std::nullopt;
        }
        compositor::SessionProcesses processes{{created->pid, created->start_time}, created->uid,
                                               created->compositor.socket_name(), created->compositor.runtime_dir()};
        return Started{std::move(created->compositor), std::move(processes)};
    }
    const auto& attach = std::get<AttachStart>(settings.start);
    auto attached = compositor::Compositor::attach(settings.config, attach.socket_name, attach.runtime_dir,
                                                   {attach.compositor_pid, attach.uid});
    if (!attached) {
        log->error("Failed to attach to compositor: {}", attached.error().to_string());
        return std::nullopt;
    }
    compositor::SessionProcesses processes{{attach.compositor_pid, attach.compositor_start_time}, attach.uid,
                                           attach.socket_name, attach.runtime_dir};
    return Started{std::move(*attached), std::move(processes)};
}

// The stop one-shot, looked at without waiting. Once it closed without a signal it is no
// longer consulted.
bool stop_requested(OneShotReceiver<StopSignal>& stop) {
    if (!stop.valid()) {
        return false;
    }
    auto polled = stop.try_take();
    if (polled.is_ready()) {
        return true;
    }
    if (polled.is_closed()) {
        stop.reset();
    }
    return false;
}

// The last of the pending resize requests, if any.
std::optional<ResizeRequest> latest_resize(WorkReceiver<ResizeRequest>& resizes) {
    std::optional<ResizeRequest> latest;
    for (auto polled = resizes.try_pop(); polled.is_ready(); polled = resizes.try_pop()) {
        latest = polled.take();
    }
    return latest;
}

bool compositor_gone(const ProcessIdentity& compositor) {
    if (compositor.running()) {
        return false;
    }
    transport_log()->info("Compositor process (pid {}) exited, ending capture", compositor.pid);
    return true;
}

// A compositor that let a wait run out of time is hung: the session ends as if it had died.
bool compositor_hung(const compositor::Compositor& compositor, uint32_t pid) {
    if (!compositor.unresponsive()) {
        return false;
    }
    transport_log()->warn("Compositor (pid {}) did not answer for {} s, ending capture", pid,
                          compositor::COMPOSITOR_ANSWER_TIME.count());
    return true;
}

class CaptureLoop {
public:
    CaptureLoop(CaptureSettings& settings, CaptureChannels& channels, Started started,
                std::unique_ptr<codec::VideoEncoder> encoder)
        : settings_(settings), channels_(channels), compositor_(std::move(started.compositor)),
          identity_(started.processes.compositor), width_(even_floor(settings.config.width)), height_(even_floor(settings.config.height)),
          encoder_(std::move(encoder)) {}

    // True when the loop ended because no encoder could be opened (the thread then ends at
    // once, without its closing line).
    bool fatal() const { return fatal_; }

    void run() {
        auto log = transport_log();
        for (;;) {
            if (stop_requested(channels_.stop)) {
                log->info("Capture thread received stop signal");
                return;
            }
            if (compositor_gone(identity_)) {
                return;
            }
            apply_resize();
            if (compositor_hung(compositor_, identity_.pid)) {
                return;
            }
            auto started = Clock::now();
            auto frame = compositor_.capture_frame(channels_.cursor_in_frame->load());
            if (!frame) {
                if (compositor_gone(identity_) || compositor_hung(compositor_, identity_.pid)) {
                    return;
                }
                log->warn("Frame capture failed: {}", frame.error().to_string());
                pace(started);
                continue;
            }
            crop_to_even(*frame);
            if (frame->width != width_ || frame->height != height_) {
                if (!reinit_encoder(frame->width, frame->height)) {
                    return;
                }
            }
            uint64_t timestamp = unix_time_us();
            auto packets = encoder_->encode_frame(frame->data, timestamp, false);
            if (!packets) {
                log->warn("Video encode failed: {}", codec::to_string(packets.error()));
                continue;
            }
            if (!hand_over(std::move(*packets), timestamp)) {
                return;
            }
            pace(started);
        }
    }

private:
    void apply_resize() {
        auto request = latest_resize(channels_.resizes);
        if (!request || (request->width == width_ && request->height == height_)) {
            return;
        }
        auto resized = compositor_.resize(request->width, request->height);
        if (resized) {
            transport_log()->info("Compositor output resized to {}x{}", request->width, request->height);
        } else {
            transport_log()->warn("Compositor resize failed: {}", resized.error().to_string());
        }
    }

    // A new encoder for a new capture size; false when none could be opened (already logged).
    bool reinit_encoder(uint32_t width, uint32_t height) {
        transport_log()->info("Capture dims changed {}x{} \u2192 {}x{}, reinitializing encoder", width_, height_, width,
                              height);
        (void)encoder_->flush();
        encoder_.reset();
        auto encoder = init_encoder(settings_.tuning, width, height, settings_.codecs);
        if (!encoder) {
            transport_log()->error("{}", encoder.error());
            fatal_ = true;
            return false;
        }
        encoder_ = std::move(*encoder);
        width_ = width;
        height_ = height;
        return true;
    }

    // Sends the packets one by one; false once the session loop is gone.
    bool hand_over(std::vector<codec::EncodedFrame> packets, uint64_t timestamp) {
        auto log = transport_log();
        const auto codec = codec::codec_of(encoder_->backend());
        std::vector<CapturedFrame> frames;
        frames.reserve(packets.size());
        for (auto& packet : packets) {
            log->debug("{}: {} bytes", packet.is_keyframe ? "keyframe" : "frame", packet.data.size());
            frames.push_back(CapturedFrame{std::move(packet.data), timestamp, static_cast<uint16_t>(width_),
                                           static_cast<uint16_t>(height_), packet.is_keyframe, codec});
        }
        for (auto& frame : frames) {
            if (!channels_.frames.send(std::move(frame))) {
                return false;
            }
        }
        return true;
    }

    static void pace(Clock::time_point started) {
        auto next = started + std::chrono::milliseconds(CAPTURE_INTERVAL_MS);
        if (Clock::now() < next) {
            std::this_thread::sleep_until(next);
        }
    }

    CaptureSettings& settings_;
    CaptureChannels& channels_;
    compositor::Compositor compositor_;
    ProcessIdentity identity_;
    uint32_t width_;
    uint32_t height_;
    std::unique_ptr<codec::VideoEncoder> encoder_;
    bool fatal_ = false;
};

}  // namespace

uint64_t unix_time_us() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) {
        return 0;
    }
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

std::expected<std::unique_ptr<codec::VideoEncoder>, std::string> init_encoder(
    const EncoderTuning& tuning, uint32_t width, uint32_t height, const std::vector<protocol::VideoCodec>& codecs) {
    codec::EncoderConfig config{
        .preset = tuning.preset,
        .extra_params = tuning.extra_params,
        .width = width,
        .height = height,
        .frame_rate = 30,
        .bitrate_kbps = tuning.bitrate_kbps,
        .keyframe_interval = 30,
        .crf = tuning.crf,
    };
    auto encoder = codec::probe_best_encoder(config, codecs);
    if (!encoder) {
        return std::unexpected("No video encoder available for client-supported codecs " + codec_list_text(codecs) +
                               ": " + codec::to_string(encoder.error()));
    }
    auto backend = (*encoder)->backend();
    transport_log()->info("Video encoder ready for {}x{}: {} (codec {})", width, height, codec::to_string(backend),
                          codec::codec_of(backend).display());
    return std::move(*encoder);
}

void capture_thread(CaptureSettings settings, CaptureChannels channels) {
    auto log = transport_log();
    auto started = start_compositor(settings);
    if (!started) {
        log->info("Capture thread exiting");
        return;
    }
    const auto& processes = started->processes;
    const bool delivered = channels.details.send(
        CompositorDetails{processes.wayland_display, processes.compositor.pid, processes.runtime_dir,
                          processes.compositor.start_time, processes.uid.value_or(uid_t(-1))});
    if (!delivered && std::holds_alternative<CreateStart>(settings.start)) {
        // The session gave up waiting (start-up time-out) before this compositor came up: it
        // has no registry record, so nobody could ever attach to or close it. End it now.
        log->warn("Compositor (pid {}) started after the session gave up; terminating it", processes.compositor.pid);
        compositor::end_session_processes(processes);
        release_sound(std::get<CreateStart>(settings.start));
        discard_log(std::get<CreateStart>(settings.start).log_path);
        log->info("Capture thread exiting");
        return;
    }
    settings.tuning.bitrate_kbps = codec::bitrate_kbps_for_quality(settings.quality);
    log->info("Video quality={} \u2192 bitrate={}kbps", settings.quality, settings.tuning.bitrate_kbps);
    auto encoder = init_encoder(settings.tuning, even_floor(settings.config.width),
                                even_floor(settings.config.height), settings.codecs);
    if (!encoder) {
        // Fatal for this thread only: it ends at once, which closes the frames queue.
        log->error("{}", encoder.error());
        return;
    }
    CaptureLoop loop(settings, channels, std::move(*started), std::move(*encoder));
    loop.run();
    if (!loop.fatal()) {
        log->info("Capture thread exiting");
    }
}

}  // namespace zephrane::server
