#pragma once
// Work for a session's input thread, queued by the session loop from client messages.
#include "protocol/messages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zephrane::server {

struct InputCommand {
    struct Key {
        uint32_t scancode = 0;
        bool pressed = false;
        bool operator==(const Key&) const = default;
    };
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    // Pointer position in the client's frame coordinates, with the frame size it refers to.
    struct MouseMove {
        double x = 0;
        double y = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        bool operator==(const MouseMove&) const = default;
    };
    struct MouseButton {
        uint32_t button = 0;
        bool pressed = false;
        bool operator==(const MouseButton&) const = default;
    };
    struct MouseScroll {
        double dx = 0;
        double dy = 0;
        bool operator==(const MouseScroll&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };

    std::variant<Key, Text, MouseMove, MouseButton, MouseScroll, Stop> value;
    bool operator==(const InputCommand&) const = default;
};

// The input command a client message asks for, or nothing for messages that are not input.
// Key repeats count as releases; pointer moves carry the current frame size.
std::optional<InputCommand> input_command_for(const protocol::Message& message, uint32_t frame_width,
                                              uint32_t frame_height);

}  // namespace zephrane::server
