/*
 * Turns SDL keyboard, text and mouse events into session input messages. A key press without Ctrl,
 * left Alt or GUI waits in pending_ until the next event shows whether SDL typed text for it. If
 * SDL did, the text may go as TextInput; otherwise the key goes as a press. held_keys_ and
 * held_buttons_ record what was sent pressed so that releases match presses, and release_all lets
 * go of all of them.
 */
#include "client/viewer/input_forwarder.h"

#include "client/viewer/key_codes.h"
#include "client/viewer/key_routing.h"
#include "client/viewer/pointer_input.h"

namespace zephrane::client::viewer {

InputForwarder::Outcome InputForwarder::key_down(const SDL_KeyboardEvent& event) {
    if (auto settled = settle_pending(); !settled) {
        return settled;
    }
    const auto code = evdev_key_code(event.keysym.scancode);
    if (!code) {
        return {};
    }
    const bool shortcut = (event.keysym.mod & (KMOD_CTRL | KMOD_LALT | KMOD_GUI)) != 0;
    if (event.repeat) {
        // The session repeats held keys itself; only text sent in a key's place repeats here.
        text_consumed_ = !text_keys_.contains(*code);
        pending_ = PendingKey{*code, false, true};
        return {};
    }
    if (shortcut) {
        // Shortcuts follow the physical key, whatever the layout types on it.
        return press_key(*code);
    }
    // The press waits for the text event SDL may send next; settle_pending sends it as a key if
    // another event comes first.
    pending_ = PendingKey{*code, (event.keysym.mod & KMOD_SHIFT) != 0, false};
    return {};
}

InputForwarder::Outcome InputForwarder::key_up(const SDL_KeyboardEvent& event) {
    if (auto settled = settle_pending(); !settled) {
        return settled;
    }
    const auto code = evdev_key_code(event.keysym.scancode);
    // A release is sent only for a key whose press was sent; a key that went as text sends nothing
    // on release.
    if (!code || text_keys_.erase(*code) > 0 || held_keys_.erase(*code) == 0) {
        return {};
    }
    return send_key(*code, protocol::KeyState::Released);
}

InputForwarder::Outcome InputForwarder::text(const char* utf8) {
    const std::string typed(utf8);
    if (!pending_) {
        // After a key went as a press, the text SDL produced for it is swallowed once.
        if (text_consumed_) {
            text_consumed_ = false;
            return {};
        }
        // Text without a key of its own (an input method's result).
        return send_(protocol::TextInput{typed});
    }
    const PendingKey key = *pending_;
    pending_.reset();
    if (key.repeat) {
        const bool send = !text_consumed_;
        text_consumed_ = false;
        return send ? send_(protocol::TextInput{typed}) : Outcome{};
    }
    // Example: a plain letter whose text send_as_text accepts goes as TextInput, and its later
    // release is swallowed through text_keys_.
    if (send_as_text(key.code, key.shift, typed)) {
        text_keys_.insert(key.code);
        return send_(protocol::TextInput{typed});
    }
    auto pressed = press_key(key.code);
    text_consumed_ = false;
    return pressed;
}

InputForwarder::Outcome InputForwarder::end_of_events() {
    auto settled = settle_pending();
    // The flag only covers text from the same batch of events.
    text_consumed_ = false;
    return settled;
}

InputForwarder::Outcome InputForwarder::settle_pending() {
    if (!pending_) {
        return {};
    }
    const PendingKey key = *pending_;
    pending_.reset();
    if (key.repeat) {
        return {};
    }
    // No text came with the press: Return, arrows, modifiers, dead keys go as keys.
    return press_key(key.code);
}

InputForwarder::Outcome InputForwarder::press_key(uint32_t code) {
    text_consumed_ = true;
    // A key already held sends no second press, but its text is still swallowed.
    if (!held_keys_.insert(code).second) {
        return {};
    }
    return send_key(code, protocol::KeyState::Pressed);
}

InputForwarder::Outcome InputForwarder::send_key(uint32_t code, protocol::KeyState state) {
    return send_(protocol::KeyEvent{.scancode = code, .keysym = 0, .state = state, .modifiers = 0});
}

InputForwarder::Outcome InputForwarder::pointer_moved(FramePoint at) {
    return send_(protocol::MouseMove{.x = at.x, .y = at.y, .absolute = true});
}

InputForwarder::Outcome InputForwarder::button(uint8_t sdl_button, bool pressed, FramePoint at) {
    const auto code = linux_button_code(sdl_button);
    if (!code) {
        return {};
    }
    // A second press of a held button, and a release of a button not held, are ignored.
    if (pressed ? !held_buttons_.insert(*code).second : held_buttons_.erase(*code) == 0) {
        return {};
    }
    // The pointer moves first so the button acts at the clicked point.
    if (auto moved = pointer_moved(at); !moved) {
        return moved;
    }
    return send_(protocol::MouseButton{.button = *code,
                                       .state = pressed ? protocol::ButtonState::Pressed : protocol::ButtonState::Released});
}

InputForwarder::Outcome InputForwarder::wheel(const SDL_MouseWheelEvent& event) {
    const auto amount = scroll_amount(event.preciseX, event.preciseY, event.direction == SDL_MOUSEWHEEL_FLIPPED);
    return send_(protocol::MouseScroll{.dx = amount.dx, .dy = amount.dy});
}

InputForwarder::Outcome InputForwarder::release_all() {
    pending_.reset();
    text_consumed_ = false;
    text_keys_.clear();
    // Both sets are emptied before sending. The first failed send stops the loop and returns its
    // error.
    for (uint32_t code : std::exchange(held_keys_, {})) {
        if (auto sent = send_key(code, protocol::KeyState::Released); !sent) {
            return sent;
        }
    }
    for (uint32_t code : std::exchange(held_buttons_, {})) {
        if (auto sent = send_(protocol::MouseButton{.button = code, .state = protocol::ButtonState::Released}); !sent) {
            return sent;
        }
    }
    return {};
}

}  // namespace zephrane::client::viewer
