/*
 * Keeps shared_ as the text both clipboards last held. focus_gained sends local text only when it
 * differs from shared_, and remote_changed stores the session's text there, so that text is not
 * sent back on the next focus.
 */
#include "client/viewer/clipboard_sync.h"

#include <algorithm>

namespace zephrane::client::viewer {

std::optional<protocol::ClipboardSend> ClipboardSync::focus_gained(const std::optional<std::string>& local) {
    if (!local || local->empty() || local == shared_) {
        return std::nullopt;
    }
    shared_ = local;
    protocol::ClipboardSend send;
    send.mime_type = "text/plain";
    send.data.assign(local->begin(), local->end());
    return send;
}

std::optional<std::string> ClipboardSync::remote_changed(const protocol::ClipboardData& data) {
    const std::string& type = data.mime_type;
    if (type != "text/plain" && !type.starts_with("text/plain;")) {
        return std::nullopt;
    }
    const auto end = std::find(data.data.begin(), data.data.end(), uint8_t{0});
    std::string text(data.data.begin(), end);
    shared_ = text;
    return text;
}

}  // namespace zephrane::client::viewer
