// The viewer's translations: physical keys to evdev codes, which key presses go as text, the
// picture's place in the window and the way back to picture pixels, buttons, wheels and the
// debounced resize.
#include "client/viewer/frame_layout.h"
#include "client/viewer/key_codes.h"
#include "client/viewer/key_routing.h"
#include "client/viewer/pointer_input.h"
#include "client/viewer/resize_debounce.h"

#include <SDL2/SDL_keyboard.h>
#include <SDL2/SDL_mouse.h>
#include <gtest/gtest.h>

#include <string>

namespace zephrane::client::viewer {
namespace {

using namespace std::chrono_literals;

TEST(ViewerKeys, ScancodesBecomeEvdevCodes) {
    const std::pair<SDL_Scancode, uint32_t> keys[] = {
        {SDL_SCANCODE_A, 30},        {SDL_SCANCODE_Z, 44},       {SDL_SCANCODE_1, 2},
        {SDL_SCANCODE_0, 11},        {SDL_SCANCODE_RETURN, 28},  {SDL_SCANCODE_ESCAPE, 1},
        {SDL_SCANCODE_LSHIFT, 42},   {SDL_SCANCODE_RALT, 100},   {SDL_SCANCODE_LGUI, 125},
        {SDL_SCANCODE_F12, 88},      {SDL_SCANCODE_LEFT, 105},   {SDL_SCANCODE_KP_ENTER, 96},
        {SDL_SCANCODE_NONUSBACKSLASH, 86}, {SDL_SCANCODE_DELETE, 111}, {SDL_SCANCODE_GRAVE, 41},
    };
    for (const auto& [scancode, code] : keys) {
        EXPECT_EQ(evdev_key_code(scancode), code) << SDL_GetScancodeName(scancode);
    }
    EXPECT_EQ(evdev_key_code(SDL_SCANCODE_UNKNOWN), std::nullopt);
    EXPECT_EQ(evdev_key_code(static_cast<SDL_Scancode>(SDL_NUM_SCANCODES)), std::nullopt);
    EXPECT_EQ(evdev_key_code(SDL_SCANCODE_APP1), std::nullopt);
}

// The rule: a press goes as text exactly when its local text is not what the US keymap types
// on that key with the same Shift state.
TEST(ViewerKeys, TextOnlyWhereTheLayoutDiffersFromUs) {
    const struct {
        uint32_t code;
        bool shift;
        std::string text;
        bool as_text;
    } cases[] = {
        {30, false, "a", false},       // US a
        {30, true, "A", false},        // US Shift+a
        {30, false, "A", true},        // Caps Lock, which the server does not know
        {21, false, "z", true},        // German layout: z on the US y key
        {8, true, "/", true},          // German Shift+7
        {8, true, "&", false},         // US Shift+7
        {39, false, "\xC3\xB6", true}, // ö on the US ; key
        {18, false, "\xE2\x82\xAC", true},  // € (AltGr+e)
        {57, false, " ", false},       // space
        {28, false, "", false},        // Return types no text
        {86, false, "<", true},        // the key US keyboards lack
        {100, false, "", false},       // AltGr itself
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send_as_text(c.code, c.shift, c.text), c.as_text) << c.code << " '" << c.text << "'";
    }
}

TEST(ViewerLayout, PictureFitsWithAspectKept) {
    const struct {
        int ww, wh;
        uint32_t fw, fh;
        Rect placed;
    } cases[] = {
        {1280, 720, 1280, 720, {0, 0, 1280, 720}},
        {1000, 720, 1280, 720, {0, 78, 1000, 563}},   // bars above and below
        {1600, 720, 1280, 720, {160, 0, 1280, 720}},  // bars left and right
        {640, 360, 1280, 720, {0, 0, 640, 360}},      // scaled down
        {0, 360, 1280, 720, {}},
        {640, 360, 0, 0, {}},
    };
    for (const auto& c : cases) {
        const Rect r = fit_frame(c.ww, c.wh, c.fw, c.fh);
        EXPECT_EQ(std::tie(r.x, r.y, r.width, r.height),
                  std::tie(c.placed.x, c.placed.y, c.placed.width, c.placed.height))
            << c.ww << "x" << c.wh;
    }
}

TEST(ViewerLayout, WindowPositionsMapToPicturePixels) {
    const Rect placed = fit_frame(1600, 720, 1280, 720);  // 160 px bars left and right
    const struct {
        double x, y, fx, fy;
    } cases[] = {
        {160, 0, 0, 0},    {800, 360, 640, 360}, {1439, 719, 1279, 719},
        {0, 0, 0, 0},      {1599, 100, 1279, 100},  // on the bars: the picture's edge
        {-20, 9000, 0, 719},
    };
    for (const auto& c : cases) {
        const FramePoint p = window_to_frame(placed, 1280, 720, c.x, c.y);
        EXPECT_DOUBLE_EQ(p.x, c.fx) << c.x << "," << c.y;
        EXPECT_DOUBLE_EQ(p.y, c.fy) << c.x << "," << c.y;
    }
    // Half size: each window pixel is two picture pixels.
    const FramePoint half = window_to_frame(fit_frame(640, 360, 1280, 720), 1280, 720, 100, 50);
    EXPECT_DOUBLE_EQ(half.x, 200);
    EXPECT_DOUBLE_EQ(half.y, 100);
}

TEST(ViewerPointer, ButtonsAndWheels) {
    EXPECT_EQ(linux_button_code(SDL_BUTTON_LEFT), 0x110u);
    EXPECT_EQ(linux_button_code(SDL_BUTTON_RIGHT), 0x111u);
    EXPECT_EQ(linux_button_code(SDL_BUTTON_MIDDLE), 0x112u);
    EXPECT_EQ(linux_button_code(SDL_BUTTON_X1), 0x113u);  // back
    EXPECT_EQ(linux_button_code(SDL_BUTTON_X2), 0x114u);  // forward
    EXPECT_EQ(linux_button_code(9), std::nullopt);

    // One notch towards the user scrolls down; natural scrolling turns it round; smooth
    // scrolling gives fractions.
    const auto down = scroll_amount(0, -1, false);
    EXPECT_DOUBLE_EQ(down.dy, 15);
    EXPECT_DOUBLE_EQ(down.dx, 0);
    EXPECT_DOUBLE_EQ(scroll_amount(0, -1, true).dy, -15);
    EXPECT_DOUBLE_EQ(scroll_amount(0.5f, 0.25f, false).dx, 7.5);
    EXPECT_DOUBLE_EQ(scroll_amount(0.5f, 0.25f, false).dy, -3.75);
}

TEST(ViewerResize, OneEvenResizeOnceTheWindowIsQuiet) {
    ResizeDebounce debounce;
    const auto t0 = ResizeDebounce::Clock::time_point{} + 10s;
    const PixelSize session{1280, 720};
    EXPECT_EQ(debounce.due(session, t0), std::nullopt);
    EXPECT_EQ(debounce.deadline(), std::nullopt);

    debounce.window_resized({901, 601}, t0);
    debounce.window_resized({1001, 701}, t0 + 100ms);  // still dragging
    EXPECT_EQ(debounce.due(session, t0 + 350ms), std::nullopt) << "not quiet yet";
    EXPECT_EQ(debounce.deadline(), t0 + 400ms);
    EXPECT_EQ(debounce.due(session, t0 + 400ms), (PixelSize{1000, 700}));
    EXPECT_EQ(debounce.due(session, t0 + 500ms), std::nullopt) << "asked once";

    // Back to the session's own size: nothing to ask.
    debounce.window_resized({1281, 721}, t0 + 1s);
    EXPECT_EQ(debounce.due(session, t0 + 2s), std::nullopt);
    // A 1-pixel window still asks for an even size.
    debounce.window_resized({1, 1}, t0 + 3s);
    EXPECT_EQ(debounce.due(session, t0 + 4s), (PixelSize{2, 2}));
}

}  // namespace
}  // namespace zephrane::client::viewer
