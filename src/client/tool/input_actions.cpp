/*
 * Turns each input action into one or more protocol messages on the client's connection, returning
 * the error of the first send that fails and sending nothing after it. Keys and buttons go through
 * small helpers that fill a KeyEvent or MouseButton. Typed text, pointer moves and scrolls are
 * each a single message.
 */
#include "client/tool/input_actions.h"

#include <ranges>

namespace zephrane::client {
namespace {

std::expected<void, Error> send(Client& client, protocol::Message message) {
    return client.connection().send(std::move(message));
}

std::expected<void, Error> send_key(Client& client, uint32_t code, protocol::KeyState state) {
    // Only the evdev code is set; keysym and modifiers are zero, so modifier state comes from
    // pressing the modifier keys themselves.
    protocol::Message message = protocol::KeyEvent{.scancode = code, .keysym = 0, .state = state, .modifiers = 0};
    return send(client, std::move(message));
}

std::expected<void, Error> send_button(Client& client, uint32_t button, protocol::ButtonState state) {
    protocol::Message message = protocol::MouseButton{.button = button, .state = state};
    return send(client, std::move(message));
}

}  // namespace

std::expected<void, Error> type_text(Client& client, const std::string& text) {
    return send(client, protocol::TextInput{text});
}

std::expected<void, Error> press_keys(Client& client, const std::vector<std::vector<uint32_t>>& combinations) {
    for (const auto& keys : combinations) {
        for (uint32_t code : keys) {
            // For ctrl+c, codes [LEFTCTRL, C] give press ctrl, press c, release c, release ctrl.
            if (auto sent = send_key(client, code, protocol::KeyState::Pressed); !sent) {
                return sent;
            }
        }
        for (uint32_t code : keys | std::views::reverse) {
            if (auto sent = send_key(client, code, protocol::KeyState::Released); !sent) {
                return sent;
            }
        }
    }
    return {};
}

std::expected<void, Error> move_pointer(Client& client, double x, double y) {
    // absolute is set, so x and y are a position rather than an offset.
    return send(client, protocol::MouseMove{.x = x, .y = y, .absolute = true});
}

std::expected<void, Error> click(Client& client, double x, double y, uint32_t button) {
    // The move comes first so the press lands at (x, y).
    if (auto moved = move_pointer(client, x, y); !moved) {
        return moved;
    }
    if (auto pressed = send_button(client, button, protocol::ButtonState::Pressed); !pressed) {
        return pressed;
    }
    return send_button(client, button, protocol::ButtonState::Released);
}

std::expected<void, Error> scroll(Client& client, double dx, double dy) {
    return send(client, protocol::MouseScroll{.dx = dx, .dy = dy});
}

}  // namespace zephrane::client
