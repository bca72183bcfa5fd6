#pragma once
// What zephrane-client prints: a human-readable form by default, JSON with --json.
#include "protocol/messages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrane::client {

// A JSON string literal, with the escapes JSON requires.
std::string json_string(std::string_view text);

// "42s", "5m07s", "3h05m", "2d04h".
std::string format_age(std::uint64_t seconds);

std::string hello_text(const protocol::HelloAck& ack, const std::optional<std::string>& user);
std::string hello_json(const protocol::HelloAck& ack, const std::optional<std::string>& user);

std::string sessions_text(const std::vector<protocol::SessionInfo>& sessions);
std::string sessions_json(const std::vector<protocol::SessionInfo>& sessions);

struct CloseOutcome {
    std::string session_id;
    std::string reason;  // the server's SessionEnd reason
    bool closed() const { return reason == "closed " + session_id; }
};
std::string close_text(const std::vector<CloseOutcome>& outcomes);
std::string close_json(const std::vector<CloseOutcome>& outcomes);

}  // namespace zephrane::client
