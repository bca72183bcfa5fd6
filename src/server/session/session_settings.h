#pragma once
// What a session runs with, fixed from the accepted request before the capture thread
// starts.
#include "compositor/backend/compositor_choice.h"
#include "protocol/messages.h"
#include "server/registry/registry.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zephrane::server {

// The client's encoder knobs (the bitrate is derived from the quality by the capture thread).
struct EncoderTuning {
    std::optional<std::string> preset;
    std::optional<std::string> extra_params;
    uint32_t bitrate_kbps = 0;
    std::optional<uint8_t> crf;
};

// Start a new compositor...
struct CreateStart {
    protocol::SessionMode mode;
    std::optional<std::string> desktop_shell;
    std::filesystem::path log_path;
    std::optional<std::string> isolation_user;
    compositor::CompositorPrograms compositors;
};
// ...or attach to a running one.
struct AttachStart {
    std::string socket_name;
    std::string runtime_dir;
    uint32_t compositor_pid = 0;
    std::optional<uint64_t> compositor_start_time;
    uid_t uid = 0;  // the session's user, who must own the socket and run the compositor
};
using StartKind = std::variant<CreateStart, AttachStart>;

struct SessionSettings {
    std::string session_id;
    std::string mode_text;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t quality = 75;  // 1..100
    EncoderTuning tuning;
    std::vector<protocol::VideoCodec> codecs;  // never empty
    bool audio = false;
    StartKind start;
    std::optional<std::string> owner;  // the authenticated user; recorded for a new session

    bool is_create() const { return std::holds_alternative<CreateStart>(start); }
};

// An output size the client asked for.
struct ResizeRequest {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const ResizeRequest&) const = default;
};

// The size a SessionResize is applied as: width clamped to 320..7680, height to 240..4320.
ResizeRequest clamp_resize(uint32_t width, uint32_t height);

// Quality 0 runs as 1, anything above 100 as 100.
uint8_t clamp_quality(uint8_t quality);
// An empty codec list stands for every codec, in preference order.
std::vector<protocol::VideoCodec> effective_codecs(const std::vector<protocol::VideoCodec>& codecs);
// "[Av1, Vp9, H264]": the debug text of a codec list.
std::string codec_list_text(const std::vector<protocol::VideoCodec>& codecs);

// A new session: a fresh id, its compositor log, the caller as owner and isolation user.
// Empty optional texts of the request count as absent.
SessionSettings settings_for_create(const protocol::SessionCreate& create, const std::optional<std::string>& caller,
                                    compositor::CompositorPrograms compositors);
// A running session: size, mode and compositor from its registry record.
SessionSettings settings_for_attach(const protocol::SessionAttach& attach, const registry::SessionRecord& record);

}  // namespace zephrane::server
