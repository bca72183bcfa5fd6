/*
 * Formats what zephrane-client prints: the server's greeting, the session list and the close
 * results, each as aligned text or as one line of JSON. json_string quotes and escapes every
 * string that goes into the JSON. format_age shortens a session's age for the text table.
 */
#include "client/tool/output.h"

#include <fmt/format.h>

#include <algorithm>

namespace zephrane::client {

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Quote, backslash and control characters are escaped because JSON forbids them raw; bytes
        // at 0x80 and above pass through unchanged, so UTF-8 text stays as it is.
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string format_age(std::uint64_t seconds) {
    // At most two units are shown, and the smaller ones are dropped rather than rounded: 59 gives
    // 59s, 3599 gives 59m59s, 3661 gives 1h01m, and 90000 gives 1d01h.
    if (seconds < 60) {
        return fmt::format("{}s", seconds);
    }
    if (seconds < 3600) {
        return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
    }
    if (seconds < 86400) {
        return fmt::format("{}h{:02}m", seconds / 3600, seconds % 3600 / 60);
    }
    return fmt::format("{}d{:02}h", seconds / 86400, seconds % 86400 / 3600);
}

std::string hello_text(const protocol::HelloAck& ack, const std::optional<std::string>& user) {
    // main sets user only when the server required authentication, so "required" alone appears
    // only if the user is missing in that case.
    std::string auth = !ack.auth_required ? "not required"
                       : user             ? "required (authenticated as " + *user + ")"
                                          : "required";
    return fmt::format("Server: {} (protocol v{})\nLabel: {}\nAuthentication: {}\n", ack.server_name,
                       ack.protocol_version, ack.session_id, auth);
}

std::string hello_json(const protocol::HelloAck& ack, const std::optional<std::string>& user) {
    return fmt::format(
        "{{\"server_name\":{},\"protocol_version\":{},\"session_id\":{},\"auth_required\":{},\"user\":{}}}\n",
        json_string(ack.server_name), ack.protocol_version, json_string(ack.session_id), ack.auth_required,
        user ? json_string(*user) : "null");
}

std::string sessions_text(const std::vector<protocol::SessionInfo>& sessions) {
    if (sessions.empty()) {
        return "No sessions.\n";
    }
    // The MODE column is at least as wide as its heading and grows to the longest mode, so the
    // rows line up.
    std::size_t mode_width = 4;
    for (const auto& s : sessions) {
        mode_width = std::max(mode_width, s.mode.size());
    }
    // The nested {:<{}} takes its width from mode_width.
    std::string out = fmt::format("{:<14} {:<{}} {:>11} {:>7}\n", "ID", "MODE", mode_width, "SIZE", "AGE");
    for (const auto& s : sessions) {
        out += fmt::format("{:<14} {:<{}} {:>11} {:>7}\n", s.session_id, s.mode, mode_width,
                           fmt::format("{}x{}", s.width, s.height), format_age(s.age_secs));
    }
    return out;
}

std::string sessions_json(const std::vector<protocol::SessionInfo>& sessions) {
    std::string out = "[";
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto& s = sessions[i];
        // fmt prints the booleans as true and false, which are valid JSON literals.
        out += fmt::format("{}{{\"session_id\":{},\"mode\":{},\"width\":{},\"height\":{},\"age_secs\":{},\"attached\":{}}}",
                           i == 0 ? "" : ",", json_string(s.session_id), json_string(s.mode), s.width, s.height,
                           s.age_secs, s.attached);
    }
    return out + "]\n";
}

std::string close_text(const std::vector<CloseOutcome>& outcomes) {
    std::string out;
    for (const auto& o : outcomes) {
        // A closed session prints just the server's reason; a refused one is prefixed with its id.
        out += o.closed() ? o.reason + "\n" : fmt::format("{}: {}\n", o.session_id, o.reason);
    }
    return out;
}

std::string close_json(const std::vector<CloseOutcome>& outcomes) {
    std::string out = "[";
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const auto& o = outcomes[i];
        out += fmt::format("{}{{\"session_id\":{},\"closed\":{},\"reason\":{}}}", i == 0 ? "" : ",",
                           json_string(o.session_id), o.closed(), json_string(o.reason));
    }
    return out + "]\n";
}

}  // namespace zephrane::client
