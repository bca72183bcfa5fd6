/*
 * Builds the SessionSettings for an accepted request. A SessionCreate gets a fresh id and a
 * CreateStart carrying the mode, shell, log path, caller and compositor programs. A SessionAttach
 * takes size, mode and compositor details from the session's registry record and puts them in an
 * AttachStart. Both paths clamp the quality, treat empty encoder texts as absent and replace an
 * empty codec list with the full preferred list, so later code can rely on those rules.
 */
#include "server/session/session_settings.h"

#include <algorithm>

namespace zephrane::server {
namespace {

// An absent optional and one holding "" both come back absent, so an empty preset or shell in a
// request is treated the same as none.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    return text && !text->empty() ? text : std::nullopt;
}

EncoderTuning tuning_from(const std::optional<std::string>& preset, const std::optional<std::string>& extra_params,
                          std::optional<uint8_t> crf) {
    return EncoderTuning{non_empty(preset), non_empty(extra_params), 0, crf};
}

}  // namespace

ResizeRequest clamp_resize(uint32_t width, uint32_t height) {
    // Each axis is clamped on its own: a request of 100x5000 becomes 320x4320.
    return ResizeRequest{std::clamp<uint32_t>(width, 320, 7680), std::clamp<uint32_t>(height, 240, 4320)};
}

uint8_t clamp_quality(uint8_t quality) { return std::clamp<uint8_t>(quality, 1, 100); }

std::vector<protocol::VideoCodec> effective_codecs(const std::vector<protocol::VideoCodec>& codecs) {
    return codecs.empty() ? protocol::VideoCodec::all_preferred() : codecs;
}

std::string codec_list_text(const std::vector<protocol::VideoCodec>& codecs) {
    // Separators go only between entries, so an empty list gives "[]" and two codecs give "[X,
    // Y]".
    std::string text = "[";
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += codecs[i].variant_name();
    }
    return text + "]";
}

SessionSettings settings_for_create(const protocol::SessionCreate& create, const std::optional<std::string>& caller,
                                    compositor::CompositorPrograms compositors) {
    // The id is made before the start data so that the compositor log path can be named after this
    // session.
    std::string id = registry::new_session_id();
    // The caller fills both the isolation user here and the owner below.
    CreateStart start{create.mode, non_empty(create.desktop_shell), registry::log_path(id), caller, compositors};
    // Width and height are copied as requested; clamp_resize is not applied to them.
    return SessionSettings{
        .session_id = id,
        .mode_text = registry::describe_mode(create.mode),
        .width = create.width,
        .height = create.height,
        .quality = clamp_quality(create.quality),
        .tuning = tuning_from(create.encoder_preset, create.encoder_extra_params, create.encoder_crf),
        .codecs = effective_codecs(create.supported_codecs),
        .audio = create.audio,
        .start = std::move(start),
        .owner = caller,
    };
}

SessionSettings settings_for_attach(const protocol::SessionAttach& attach, const registry::SessionRecord& record) {
    // Size and mode come from the record, not the request; only quality, encoder knobs, codecs and
    // audio come from the attach message.
    return SessionSettings{
        .session_id = attach.session_id,
        .mode_text = record.mode,
        .width = record.width,
        .height = record.height,
        .quality = clamp_quality(attach.quality),
        .tuning = tuning_from(attach.encoder_preset, attach.encoder_extra_params, attach.encoder_crf),
        .codecs = effective_codecs(attach.supported_codecs),
        .audio = attach.audio,
        // An owner that is no system user any more matches no socket: the attach fails.
        .start = AttachStart{record.wayland_display, record.runtime_dir, record.compositor_pid,
                             record.compositor_start_time, registry::session_uid(record).value_or(uid_t(-1))},
        .owner = record.owner,
    };
}

}  // namespace zephrane::server
