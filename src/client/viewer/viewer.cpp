/*
 * Runs the viewer's single-threaded loop. Each turn waits a few milliseconds for one server
 * message, drains the window's SDL events into the InputForwarder, sends a debounced session
 * resize when one is due, and presents a decoded picture once the receive queue looks empty or the
 * picture has waited too long. Video frames go through StreamDecoder into the ViewerWindow's
 * texture, audio goes to an AudioPlayer that is dropped at its first failure, and clipboard data
 * goes both ways through ClipboardSync. Any failed step ends the loop with its error.
 */
#include "client/viewer/viewer.h"

#include "client/session/stream_decoder.h"
#include "client/viewer/audio_player.h"
#include "client/viewer/clipboard_sync.h"
#include "client/viewer/frame_stats.h"
#include "client/viewer/input_forwarder.h"
#include "client/viewer/resize_debounce.h"
#include "client/viewer/viewer_window.h"

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <variant>

namespace zephrane::client::viewer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<void, Error>;

// How long to wait for the server between looks at the window's events: short, as input
// waits meanwhile.
constexpr auto IDLE_WAIT = 5ms;
// With a picture decoded but not yet shown, only a moment, to take in packets queued behind
// it first; after this long it is shown even if more keep coming.
constexpr auto DRAIN_WAIT = 1ms;
// Counted from the first unshown picture, so steady traffic delays showing by about this long at
// most: with a packet every millisecond, a picture decoded at t = 0 is shown on the first loop
// turn after t = 50 ms.
constexpr auto MAX_PICTURE_DELAY = 50ms;

// An empty session id shows as "session", giving for example "session 1920x1080 - Zephrane".
std::string window_title(const std::string& session_id, uint32_t width, uint32_t height) {
    return fmt::format("{} {}x{} - Zephrane", session_id.empty() ? "session" : session_id, width, height);
}

// True for that scan code with either Ctrl and either Alt held; other modifiers are ignored.
bool is_key(const SDL_KeyboardEvent& key, SDL_Scancode scancode) {
    return key.keysym.scancode == scancode && (key.keysym.mod & KMOD_CTRL) && (key.keysym.mod & KMOD_ALT);
}

class Viewer {
public:
    // input_ sends through client_'s connection with a lambda that captures this, so each
    // forwarded event reaches the server at once.
    Viewer(Client& client, const protocol::SessionReady& ready, const ViewerOptions& options, ViewerWindow window)
        : client_(client),
          session_id_(ready.session_id),
          session_size_{ready.width, ready.height},
          show_stats_(options.show_stats),
          window_(std::move(window)),
          input_([this](protocol::Message message) { return client_.connection().send(std::move(message)); }) {}

    Outcome run() {
        // The session draws the pointer into the picture; the local one would only hide it.
        if (auto sent = client_.connection().send(protocol::CursorMode{{.include_cursor_in_frame = true}}); !sent) {
            return sent;
        }
        SDL_ShowCursor(SDL_DISABLE);
        // Each turn takes at most one message, so window events are polled at least every
        // IDLE_WAIT (DRAIN_WAIT while a picture waits), even under heavy traffic.
        while (!leaving_) {
            if (auto received = take_message(); !received) {
                return received;
            }
            if (auto handled = handle_events(); !handled) {
                return handled;
            }
            if (auto resized = resize_if_due(); !resized) {
                return resized;
            }
            // more_queued_ is false only after a receive timed out, meaning nothing was waiting;
            // the picture is then shown at once.
            if (picture_waiting_ && (!more_queued_ || Clock::now() - decoded_at_ > MAX_PICTURE_DELAY)) {
                present();
            }
        }
        // Leaving normally releases everything still held, so the session is not left with keys or
        // buttons down.
        return input_.release_all();
    }

private:
    // Waits briefly for one message from the server and handles it.
    Outcome take_message() {
        // While a picture waits, the short wait keeps an idle connection from delaying it.
        auto next = client_.connection().receive(picture_waiting_ ? DRAIN_WAIT : IDLE_WAIT);
        if (!next) {
            more_queued_ = false;
            // A timeout is no error, only a sign that nothing is queued; any other receive error
            // ends the viewer.
            return is_receive_timeout(next.error()) ? Outcome{} : std::unexpected(next.error());
        }
        if (!*next) {
            return std::unexpected(Error("the server ended the connection"));
        }
        more_queued_ = true;
        if (auto* frame = std::get_if<protocol::VideoFrame>(&**next)) {
            return take_frame(*frame);
        }
        if (auto* chunk = std::get_if<protocol::AudioChunk>(&**next)) {
            play(*chunk);
            return {};
        }
        if (auto* clipboard = std::get_if<protocol::ClipboardData>(&**next)) {
            // Only a text that clipboard_ hands back is set locally; failing to set it is reported
            // but does not end the viewer.
            if (auto text = clipboard_.remote_changed(*clipboard); text && SDL_SetClipboardText(text->c_str()) != 0) {
                std::cerr << "zephrane-client: cannot set the local clipboard: " << SDL_GetError() << "\n";
            }
            return {};
        }
        if (auto* end = std::get_if<protocol::SessionEnd>(&**next)) {
            return std::unexpected(Error("session ended: " + end->reason));
        }
        // Other message kinds are ignored.
        return {};
    }

    // Sound is a bonus: without a sound device the session is still shown (said once).
    void play(const protocol::AudioChunk& chunk) {
        if (!audio_) {
            return;
        }
        if (auto played = audio_->play(chunk); !played) {
            std::cerr << "zephrane-client: no sound: " << played.error().message() << "\n";
            // Emptying the player makes later chunks return early, so the failure is reported only
            // once.
            audio_.reset();
        }
    }

    Outcome send_local_clipboard() {
        std::optional<std::string> local;
        if (SDL_HasClipboardText()) {
            // SDL returns an allocated copy, freed right after it is copied into `local`; a null
            // result leaves `local` empty.
            if (char* text = SDL_GetClipboardText()) {
                local = text;
                SDL_free(text);
            }
        }
        // The local text, or nullopt when there is none, goes to clipboard_, which decides whether
        // a message is sent.
        if (auto message = clipboard_.focus_gained(local)) {
            return client_.connection().send(std::move(*message));
        }
        return {};
    }

    Outcome take_frame(const protocol::VideoFrame& frame) {
        // session_size_ follows the streamed frames, so resize_if_due compares the window with the
        // size actually being sent.
        if (frame.width != session_size_.width || frame.height != session_size_.height) {
            session_size_ = {frame.width, frame.height};
            window_.set_title(window_title(session_id_, frame.width, frame.height));
        }
        auto pictures = decoder_.decode(frame);
        if (!pictures) {
            // A decode failure ends the viewer, with the decoder's error wrapped.
            return std::unexpected(Error("decode error", pictures.error()));
        }
        // An empty result leaves any waiting picture unchanged.
        if (pictures->empty()) {
            return {};
        }
        // Only the last picture of the batch is uploaded; earlier ones would be overwritten before
        // any present() anyway.
        if (auto shown = window_.show(pictures->back()); !shown) {
            return shown;
        }
        // decoded_at_ keeps the time of the oldest unshown picture, so later frames cannot push
        // back MAX_PICTURE_DELAY.
        if (!picture_waiting_) {
            decoded_at_ = Clock::now();
        }
        picture_waiting_ = true;
        // The newest frame's timestamp, handed to stats_ when the picture is presented.
        picture_time_us_ = frame.timestamp_us;
        return {};
    }

    // Shows the newly decoded picture.
    void present() {
        // stats_ gets the local steady time, the frame's timestamp and the wall-clock time in
        // microseconds.
        stats_.shown(Clock::now(), picture_time_us_, unix_now_us());
        redraw();
        picture_waiting_ = false;
    }

    // Draws the window again with the picture it has.
    void redraw() { window_.present(show_stats_ ? stats_.line(Clock::now()) : std::string()); }

    FramePoint frame_point(int x, int y) const {
        return window_to_frame(window_.picture_rect(), window_.picture_width(), window_.picture_height(), x, y);
    }

    Outcome handle_events() {
        SDL_Event event;
        // All queued events are handled before end_of_events, so a key press and the text SDL
        // reports right after it fall in one batch.
        while (SDL_PollEvent(&event)) {
            if (auto handled = handle(event); !handled) {
                return handled;
            }
        }
        return input_.end_of_events();
    }

    Outcome handle(const SDL_Event& event) {
        switch (event.type) {
            case SDL_QUIT:
                return leave();
            case SDL_WINDOWEVENT:
                return window_event(event.window);
            case SDL_KEYDOWN:
                // Ctrl+Alt+Q and Ctrl+Alt+S are consumed here and never reach the session, though
                // the Ctrl and Alt presses before them were handed to input_ as usual.
                if (is_key(event.key, SDL_SCANCODE_Q)) {
                    return leave();
                }
                if (is_key(event.key, SDL_SCANCODE_S)) {
                    // Auto-repeat of the held chord would toggle the status line over and over;
                    // only the first press counts.
                    if (!event.key.repeat) {
                        show_stats_ = !show_stats_;
                        redraw();
                    }
                    return {};
                }
                return input_.key_down(event.key);
            case SDL_KEYUP:
                return input_.key_up(event.key);
            case SDL_TEXTINPUT:
                return input_.text(event.text.text);
            case SDL_MOUSEMOTION:
                return input_.pointer_moved(frame_point(event.motion.x, event.motion.y));
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP:
                return input_.button(event.button.button, event.type == SDL_MOUSEBUTTONDOWN,
                                     frame_point(event.button.x, event.button.y));
            case SDL_MOUSEWHEEL:
                return input_.wheel(event.wheel);
            default:
                return {};
        }
    }

    Outcome leave() {
        // The flag is checked only at the top of the loop, so the rest of the current event batch
        // is still handled.
        leaving_ = true;
        return {};
    }

    Outcome window_event(const SDL_WindowEvent& event) {
        switch (event.event) {
            case SDL_WINDOWEVENT_CLOSE:
                return leave();
            case SDL_WINDOWEVENT_FOCUS_LOST:
                // Releases that happen while another window has focus never arrive here, so
                // everything still held is released now.
                return input_.release_all();
            case SDL_WINDOWEVENT_FOCUS_GAINED:
                return send_local_clipboard();
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                // Both sides are clamped to at least 1 before the cast, so a zero or negative size
                // cannot wrap to a huge unsigned value; ResizeDebounce then rounds down to an even
                // size of at least 2.
                resize_.window_resized({static_cast<uint32_t>(std::max(event.data1, 1)),
                                        static_cast<uint32_t>(std::max(event.data2, 1))},
                                       Clock::now());
                // Redraws at once so the current picture is refitted to the new window while the
                // session resize still waits.
                redraw();
                return {};
            case SDL_WINDOWEVENT_EXPOSED:
                redraw();
                return {};
            default:
                return {};
        }
    }

    Outcome resize_if_due() {
        // session_size_ comes from the latest frame, so a size the session already streams is not
        // asked for again.
        const auto wanted = resize_.due({session_size_.width, session_size_.height}, Clock::now());
        if (!wanted) {
            return {};
        }
        return client_.connection().send(protocol::SessionResize{wanted->width, wanted->height});
    }

    Client& client_;
    std::string session_id_;
    PixelSize session_size_;
    bool show_stats_;
    ViewerWindow window_;
    InputForwarder input_;
    StreamDecoder decoder_;
    ResizeDebounce resize_;
    ClipboardSync clipboard_;
    // Starts with a constructed player; once emptied, sound stays off for the rest of the run.
    std::optional<AudioPlayer> audio_{std::in_place};
    FrameStats stats_;
    bool leaving_ = false;
    // A picture is in the window's texture but has not been presented yet.
    bool picture_waiting_ = false;
    // The last receive returned a message, so more may be queued behind it.
    bool more_queued_ = false;
    Clock::time_point decoded_at_;
    uint64_t picture_time_us_ = 0;
};

}  // namespace

// Opens the window at the size the session announced, and hands it to a Viewer that owns it until
// this function returns.
std::expected<void, Error> run_viewer(Client& client, const protocol::SessionReady& ready,
                                      const ViewerOptions& options) {
    auto window = ViewerWindow::open(window_title(ready.session_id, ready.width, ready.height),
                                     static_cast<int>(ready.width), static_cast<int>(ready.height));
    if (!window) {
        return std::unexpected(window.error());
    }
    Viewer viewer(client, ready, options, std::move(*window));
    return viewer.run();
}

}  // namespace zephrane::client::viewer
