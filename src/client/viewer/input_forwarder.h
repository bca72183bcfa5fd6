#pragma once
// The window's keyboard and mouse, sent to the session: keys as evdev codes (or as text where
// the local layout types something else than the server's US keymap would, see
// key_routing.h), pointer positions in picture pixels, buttons and wheels. It remembers what
// it pressed, so that nothing stays held when the window loses the focus or closes.
#include "client/viewer/frame_layout.h"
#include "common/error.h"
#include "protocol/messages.h"

#include <SDL2/SDL_events.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>

namespace zephrane::client::viewer {

class InputForwarder {
public:
    using Outcome = std::expected<void, Error>;
    using Send = std::function<Outcome(protocol::Message)>;

    explicit InputForwarder(Send send) : send_(std::move(send)) {}

    // SDL_KEYDOWN, SDL_KEYUP and SDL_TEXTINPUT. A key press is held back until the text it
    // types (which SDL reports right after it) is known; end_of_events() settles it.
    Outcome key_down(const SDL_KeyboardEvent& event);
    Outcome key_up(const SDL_KeyboardEvent& event);
    Outcome text(const char* utf8);
    // Call after each batch of events.
    Outcome end_of_events();

    Outcome pointer_moved(FramePoint at);
    // SDL_MOUSEBUTTONDOWN/UP at the picture position `at`.
    Outcome button(uint8_t sdl_button, bool pressed, FramePoint at);
    Outcome wheel(const SDL_MouseWheelEvent& event);

    // Releases every key and button still pressed (focus lost, window closing).
    Outcome release_all();

private:
    struct PendingKey {
        uint32_t code;
        bool shift;
        bool repeat;
    };

    Outcome press_key(uint32_t code);
    Outcome send_key(uint32_t code, protocol::KeyState state);
    Outcome settle_pending();

    Send send_;
    std::optional<PendingKey> pending_;
    // A key already sent for this press: the text SDL reports for it is not sent again.
    bool text_consumed_ = false;
    std::set<uint32_t> held_keys_;
    std::set<uint32_t> text_keys_;  // pressed keys whose text was sent instead of them
    std::set<uint32_t> held_buttons_;
};

}  // namespace zephrane::client::viewer
