/*
 * Gives run_capture the real compositor and encoder. start_compositor either creates a compositor,
 * preparing a sound sink first, or attaches to one a record already names. CompositorTarget then
 * puts that handle and the identity of its processes behind the CaptureTarget seam. When a create
 * fails, or a created compositor is abandoned, its sound sink is released and its log is copied
 * into the server log and deleted. capture_thread builds the CaptureParts from the settings. Its
 * lambdas and the target hold the settings by reference, which holds only because run_capture
 * returns before capture_thread does.
 */
#include "server/session/capture_thread.h"

#include "codec/encoder_backend.h"
#include "codec/encoder_config.h"
#include "codec/probe.h"
#include "common/log.h"
#include "common/file_io.h"
#include "common/pixel_view.h"
#include "server/session/session_sound.h"
#include "compositor/backend/session_processes.h"
#include "common/log_text.h"

#include <filesystem>
#include <memory>
#include <variant>

namespace zephrane::server {
namespace {

auto transport_log() { return logger("zephrane_server::transport"); }

// The compositor handle and what identifies its processes, or nothing when it could not be
// started/reached (already logged).
struct Started {
    compositor::Compositor compositor;
    compositor::SessionProcesses processes;
};

// The end of a compositor log, for the server log when a start failed.
std::string log_tail(const std::filesystem::path& path) {
    // The tail is at most TAIL characters, so one log line stays bounded however long the
    // compositor log grew.
    constexpr std::size_t TAIL = LOG_TEXT_MAX_CHARS;
    // Passes a 64 MiB cap (67,108,864 bytes) to the read.
    auto text = read_regular_file(path, 64 * 1024 * 1024);
    // A missing or unreadable log gives an empty tail, and discard_log then logs nothing.
    if (!text) {
        return {};
    }
    // A longer text keeps only its last TAIL characters: with N characters the substring starts at
    // N - TAIL. A shorter text is returned whole.
    return text->size() > TAIL ? text->substr(text->size() - TAIL) : *text;
}

// No record will ever name the log of a compositor that failed or was given up on: say what
// it holds, then remove it.
void discard_log(const std::filesystem::path& path) {
    if (const std::string tail = log_tail(path); !tail.empty()) {
        transport_log()->info("Compositor log: {}", printable(tail));
    }
    // The error_code overload keeps a missing file or a failed removal from throwing; the outcome
    // is not looked at.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// A new session's sink goes with a compositor that failed or was given up on.
void release_sound(const CreateStart& create) {
    if (create.sound_session) {
        // Runs only for a create start that carried a sound session, which is the same condition
        // under which start_compositor prepared it.
        release_session_sound(create.isolation_user, "", *create.sound_session);
    }
}

std::optional<Started> start_compositor(const CaptureSettings& settings) {
    auto log = transport_log();
    // Any start that is not CreateStart is read as AttachStart below, and std::get throws
    // bad_variant_access if it holds neither.
    if (const auto* create = std::get_if<CreateStart>(&settings.start)) {
        // The sound environment is prepared before the create so that it can be passed to the
        // compositor. Without a sound session the list stays empty.
        const auto sound_env = create->sound_session
                                   ? prepare_session_sound(create->isolation_user, *create->sound_session)
                                   : std::vector<std::string>{};
        auto created = compositor::Compositor::create(settings.config, create->log_path.string(),
                                                      create->isolation_user, create->compositors, sound_env);
        if (!created) {
            log->error("Failed to create compositor: {}", created.error().to_string());
            // A failed create undoes what was set up for it: the sink is released and the log is
            // shown and removed, since no record will refer to either.
            release_sound(*create);
            discard_log(create->log_path);
            return std::nullopt;
        }
        // The identity of the processes comes from what the create returned, and the socket and
        // runtime directory come from the handle itself.
        compositor::SessionProcesses processes{{created->pid, created->start_time}, created->uid,
                                               created->compositor.socket_name(), created->compositor.runtime_dir()};
        return Started{std::move(created->compositor), std::move(processes)};
    }
    const auto& attach = std::get<AttachStart>(settings.start);
    auto attached = compositor::Compositor::attach(settings.config, attach.socket_name, attach.runtime_dir,
                                                   {attach.compositor_pid, attach.uid});
    // A failed attach releases nothing, because the sink and the log belong to the existing
    // record.
    if (!attached) {
        log->error("Failed to attach to compositor: {}", attached.error().to_string());
        return std::nullopt;
    }
    compositor::SessionProcesses processes{{attach.compositor_pid, attach.compositor_start_time}, attach.uid,
                                           attach.socket_name, attach.runtime_dir};
    return Started{std::move(*attached), std::move(processes)};
}

// The real compositor behind the capture loop.
class CompositorTarget final : public CaptureTarget {
public:
    CompositorTarget(Started started, const CaptureSettings& settings)
        : compositor_(std::move(started.compositor)), processes_(std::move(started.processes)), settings_(settings) {}

    CompositorDetails details() const override {
        // A missing uid is reported as uid_t(-1), the value with all bits set.
        return CompositorDetails{processes_.wayland_display, processes_.compositor.pid, processes_.runtime_dir,
                                 processes_.compositor.start_time, processes_.uid.value_or(uid_t(-1))};
    }

    std::expected<std::optional<PixelView>, compositor::CompositorError> capture(
        const compositor::CaptureRequest& request) override {
        return compositor_.capture_pixels(request);
    }

    std::expected<void, compositor::CompositorError> resize(uint32_t width, uint32_t height) override {
        return compositor_.resize(width, height);
    }

    bool gone() override {
        if (processes_.compositor.running()) {
            return false;
        }
        transport_log()->info("Compositor process (pid {}) exited, ending capture", processes_.compositor.pid);
        return true;
    }

    bool hung() override {
        if (!compositor_.unresponsive()) {
            return false;
        }
        transport_log()->warn("Compositor (pid {}) did not answer for {} s, ending capture", processes_.compositor.pid,
                              compositor::COMPOSITOR_ANSWER_TIME.count());
        return true;
    }

    void abandon() override {
        // The processes are ended for either kind of start, but only a created compositor also
        // gives up its sink and its log.
        compositor::end_session_processes(processes_);
        if (const auto* create = std::get_if<CreateStart>(&settings_.start)) {
            release_sound(*create);
            discard_log(create->log_path);
        }
    }

private:
    compositor::Compositor compositor_;
    compositor::SessionProcesses processes_;
    // This refers to the settings owned by capture_thread; it stays valid only while that call
    // runs.
    const CaptureSettings& settings_;
};

}  // namespace

std::expected<std::unique_ptr<codec::VideoEncoder>, std::string> init_encoder(
    const EncoderTuning& tuning, uint32_t width, uint32_t height, const std::vector<protocol::VideoCodec>& codecs) {
    // The frame rate and the key frame interval are fixed at 30. Only the preset, the extra
    // parameters, the bitrate and the crf come from the tuning.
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
        // The fatal text names the client's codecs and the reason the probe gave.
        return std::unexpected("No video encoder available for client-supported codecs " + codec_list_text(codecs) +
                               ": " + codec::to_string(encoder.error()));
    }
    auto backend = (*encoder)->backend();
    transport_log()->info("Video encoder ready for {}x{}: {} (codec {})", width, height, codec::to_string(backend),
                          codec::codec_of(backend).display());
    return std::move(*encoder);
}

void capture_thread(CaptureSettings settings, CaptureChannels channels) {
    CaptureParts parts{
        .start = [&settings]() -> std::unique_ptr<CaptureTarget> {
            auto started = start_compositor(settings);
            if (!started) {
                return nullptr;
            }
            return std::make_unique<CompositorTarget>(std::move(*started), settings);
        },
        // The quality line is logged once the compositor runs, before the first encoder opens.
        .open_encoder = [&settings, first = true](uint32_t width, uint32_t height) mutable {
            if (first) {
                settings.tuning.bitrate_kbps = codec::bitrate_kbps_for_quality(settings.quality);
                transport_log()->info("Video quality={} \u2192 bitrate={}kbps", settings.quality,
                                      settings.tuning.bitrate_kbps);
                first = false;
            }
            return init_encoder(settings.tuning, width, height, settings.codecs);
        },
        .width = settings.config.width,
        .height = settings.config.height,
        .created = std::holds_alternative<CreateStart>(settings.start),
    };
    run_capture(std::move(parts), std::move(channels));
}

}  // namespace zephrane::server
