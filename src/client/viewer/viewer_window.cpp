/*
 * Wraps an SDL window, its renderer and one streaming RGBA texture in a heap State owned by
 * ViewerWindow, so the class moves cheaply and one destructor frees everything. open() starts the
 * video subsystem and builds the window and renderer. show() uploads a decoded picture, recreating
 * the texture when the size changes. present() clears to black, draws the texture into the
 * rectangle fit_frame computes, adds the optional status line and flips. picture_rect() and the
 * picture sizes let callers map window coordinates back to picture pixels.
 */
#include "client/viewer/viewer_window.h"

#include "client/viewer/overlay_text.h"

#include <SDL2/SDL.h>

#include <utility>

namespace zephrane::client::viewer {
namespace {

Error sdl_error(const std::string& what) { return Error(what + ": " + SDL_GetError()); }

// Each font pixel of the status line is 3 screen pixels, with 6 pixels of margin around the text.
constexpr int STATUS_SCALE = 3;
constexpr int STATUS_MARGIN = 6;

}  // namespace

struct ViewerWindow::State {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    uint32_t picture_width = 0;
    uint32_t picture_height = 0;

    // Destroys in reverse order of creation, then balances open()'s SDL_InitSubSystem, so a State
    // dropped by a failed open also shuts video down again.
    ~State() {
        if (texture) {
            SDL_DestroyTexture(texture);
        }
        if (renderer) {
            SDL_DestroyRenderer(renderer);
        }
        if (window) {
            SDL_DestroyWindow(window);
        }
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
};

std::expected<ViewerWindow, Error> ViewerWindow::open(const std::string& title, int width, int height) {
    // A desktop's window systems only: without one SDL would fall back to drivers that take
    // over the console or draw nowhere. SDL_VIDEODRIVER still chooses any.
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11,wayland", SDL_HINT_DEFAULT);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        return std::unexpected(sdl_error("failed to open the window"));
    }
    // From here on, every early return drops `state`, whose destructor undoes whatever was made so
    // far.
    auto state = std::make_unique<State>();
    // Hidden until the renderer is made: making one may replace the window (another visual),
    // and nobody should see or grab the first.
    state->window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height,
                                     SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
    if (!state->window) {
        return std::unexpected(sdl_error("failed to open the window"));
    }
    state->renderer = SDL_CreateRenderer(state->window, -1, 0);
    if (!state->renderer) {
        return std::unexpected(sdl_error("failed to create the window's renderer"));
    }
    SDL_ShowWindow(state->window);
    // Set after the renderer exists but before any texture; SDL reads this hint when a texture is
    // created, so the picture texture is scaled linearly.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    // Turns on the SDL_TEXTINPUT events that InputForwarder::text takes.
    SDL_StartTextInput();
    return ViewerWindow(std::move(state));
}

ViewerWindow::ViewerWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}
ViewerWindow::ViewerWindow(ViewerWindow&&) noexcept = default;
ViewerWindow& ViewerWindow::operator=(ViewerWindow&&) noexcept = default;
ViewerWindow::~ViewerWindow() = default;

void ViewerWindow::set_title(const std::string& title) { SDL_SetWindowTitle(state_->window, title.c_str()); }

std::expected<void, Error> ViewerWindow::show(const RgbaFrame& picture) {
    State& s = *state_;
    // The texture is reused while the size stays the same; a new size, or no texture yet, creates
    // a new one.
    if (!s.texture || picture.width != s.picture_width || picture.height != s.picture_height) {
        if (s.texture) {
            SDL_DestroyTexture(s.texture);
        }
        s.texture = SDL_CreateTexture(s.renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STREAMING,
                                      static_cast<int>(picture.width), static_cast<int>(picture.height));
        if (!s.texture) {
            // With no texture and the sizes zeroed, the next show() tries creation again, and
            // present() draws no picture meanwhile.
            s.picture_width = s.picture_height = 0;
            return std::unexpected(sdl_error("failed to create a texture for the picture"));
        }
        s.picture_width = picture.width;
        s.picture_height = picture.height;
    }
    // The pitch is width * 4 bytes, one RGBA32 row, so picture.data must hold width * height * 4
    // bytes.
    if (SDL_UpdateTexture(s.texture, nullptr, picture.data.data(), static_cast<int>(picture.width * 4)) != 0) {
        return std::unexpected(sdl_error("failed to update the picture"));
    }
    return {};
}

void ViewerWindow::present(const std::string& status) {
    State& s = *state_;
    // Clearing to black keeps the window area outside the picture rectangle black.
    SDL_SetRenderDrawColor(s.renderer, 0, 0, 0, 255);
    SDL_RenderClear(s.renderer);
    if (s.texture) {
        const Rect placed = picture_rect();
        const SDL_Rect target{placed.x, placed.y, placed.width, placed.height};
        SDL_RenderCopy(s.renderer, s.texture, nullptr, &target);
    }
    if (!status.empty()) {
        // A black box behind the status line at the top-left corner: "30 fps" at scale 3 is 69
        // pixels wide, so the box is 81 by 27.
        const SDL_Rect box{0, 0, text_width(status, STATUS_SCALE) + 2 * STATUS_MARGIN,
                           GLYPH_ROWS * STATUS_SCALE + 2 * STATUS_MARGIN};
        SDL_SetRenderDrawColor(s.renderer, 0, 0, 0, 255);
        SDL_RenderFillRect(s.renderer, &box);
        const auto pixels = text_pixels(status, STATUS_MARGIN, STATUS_MARGIN, STATUS_SCALE);
        SDL_SetRenderDrawColor(s.renderer, 255, 255, 255, 255);
        SDL_RenderFillRects(s.renderer, pixels.data(), static_cast<int>(pixels.size()));
    }
    SDL_RenderPresent(s.renderer);
}

// Recomputed from the current window size on every call, so it follows resizes without extra
// bookkeeping.
Rect ViewerWindow::picture_rect() const { return fit_frame(width(), height(), state_->picture_width, state_->picture_height); }
uint32_t ViewerWindow::picture_width() const { return state_->picture_width; }
uint32_t ViewerWindow::picture_height() const { return state_->picture_height; }

// Asks SDL on every call instead of caching the size, so it always matches the window as it is.
int ViewerWindow::width() const {
    int w = 0;
    SDL_GetWindowSize(state_->window, &w, nullptr);
    return w;
}

int ViewerWindow::height() const {
    int h = 0;
    SDL_GetWindowSize(state_->window, nullptr, &h);
    return h;
}

uint32_t ViewerWindow::id() const { return SDL_GetWindowID(state_->window); }

}  // namespace zephrane::client::viewer
