#pragma once
// The viewer's SDL window: shows the session's latest picture scaled to the window with its
// aspect kept, and an optional status line over it.
#include "client/viewer/frame_layout.h"
#include "common/error.h"
#include "common/rgba_frame.h"

#include <expected>
#include <memory>
#include <string>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace zephrane::client::viewer {

class ViewerWindow {
public:
    // Initialises SDL's video and opens a resizable window.
    static std::expected<ViewerWindow, Error> open(const std::string& title, int width, int height);
    ViewerWindow(ViewerWindow&&) noexcept;
    ViewerWindow& operator=(ViewerWindow&&) noexcept;
    ~ViewerWindow();

    void set_title(const std::string& title);
    // Takes a new picture (shown at the next present).
    std::expected<void, Error> show(const RgbaFrame& picture);
    // Draws the picture (black bars around it) and, when not empty, the status line.
    void present(const std::string& status);

    // Where the picture sits in the window now, in window coordinates.
    Rect picture_rect() const;
    uint32_t picture_width() const;
    uint32_t picture_height() const;
    // The window's size in pixels.
    int width() const;
    int height() const;
    uint32_t id() const;

private:
    struct State;
    explicit ViewerWindow(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zephrane::client::viewer
