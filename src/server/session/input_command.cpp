/*
 * Turns client input messages into input-thread commands, one alternative per message kind; it
 * never produces Stop.
 */
#include "server/session/input_command.h"

namespace zephrane::server {

std::optional<InputCommand> input_command_for(const protocol::Message& message, uint32_t frame_width,
                                              uint32_t frame_height) {
    using protocol::ButtonState;
    using protocol::KeyState;
    if (const auto* key = std::get_if<protocol::KeyEvent>(&message)) {
        // Any key state other than Pressed gives a release.
        return InputCommand{InputCommand::Key{key->scancode, key->state == KeyState::Pressed}};
    }
    if (const auto* text = std::get_if<protocol::TextInput>(&message)) {
        return InputCommand{InputCommand::Text{text->text}};
    }
    if (const auto* move = std::get_if<protocol::MouseMove>(&message)) {
        // The frame size current when the message arrives travels with the position, for
        // pointer_motion_absolute.
        return InputCommand{InputCommand::MouseMove{move->x, move->y, frame_width, frame_height}};
    }
    if (const auto* button = std::get_if<protocol::MouseButton>(&message)) {
        return InputCommand{InputCommand::MouseButton{button->button, button->state == ButtonState::Pressed}};
    }
    if (const auto* scroll = std::get_if<protocol::MouseScroll>(&message)) {
        return InputCommand{InputCommand::MouseScroll{scroll->dx, scroll->dy}};
    }
    // Resize, ping, clipboard and all other messages give nothing here and are handled by the
    // session loop.
    return std::nullopt;
}

}  // namespace zephrane::server
