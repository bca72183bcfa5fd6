#pragma once
// What the handshake hands to the session runtime, and the one ownership rule for listing,
// closing and attaching sessions.
#include "protocol/messages.h"

#include <optional>
#include <string>
#include <variant>

namespace zephrane::server {

// Create carries the client's SessionCreate record, Attach its SessionAttach record.
struct SessionRequest {
    std::variant<protocol::SessionCreate, protocol::SessionAttach> value;

    const protocol::SessionCreate* as_create() const { return std::get_if<protocol::SessionCreate>(&value); }
    const protocol::SessionAttach* as_attach() const { return std::get_if<protocol::SessionAttach>(&value); }
    protocol::SessionCreate* as_create() { return std::get_if<protocol::SessionCreate>(&value); }
    protocol::SessionAttach* as_attach() { return std::get_if<protocol::SessionAttach>(&value); }
};

// True when the caller is absent (no authentication), the session has no owner, or both are
// present and byte-for-byte equal.
inline bool owned_by_caller(const std::optional<std::string>& owner, const std::optional<std::string>& caller) {
    return !caller || !owner || *owner == *caller;
}

}  // namespace zephrane::server
