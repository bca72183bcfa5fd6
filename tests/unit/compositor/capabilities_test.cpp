// Which optional capabilities a compositor lacks, from the globals it announces.
#include "compositor/wayland/capabilities.h"

#include <gtest/gtest.h>

namespace zephrane::compositor {
namespace {

using Names = std::vector<std::string>;

// The three globals every case starts from. None of them stands for an optional capability, so
// what a case reports as missing depends only on the names appended to it.
const Names SCREEN = {"wl_shm", "wl_output", "zwlr_screencopy_manager_v1"};

// Takes base by value, so the shared SCREEN list is copied and never changed. The extra names are
// appended after it in the order given.
Names with(Names base, const Names& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// The missing capabilities come back in one fixed order (input, resize, clipboard, cursor),
// whatever order the globals are announced in.
TEST(Capabilities, MissingOnesAreNamedInOrder) {
    struct Case {
        const char* what;
        Names globals;
        Names missing;
    };
    // The cases pin down these rules. Input needs both the virtual keyboard and the virtual
    // pointer, so a keyboard alone still reports input missing. Either data-control manager
    // satisfies clipboard. Cursor needs both image-capture globals, so one alone still reports it
    // missing.
    const Case cases[] = {
        {"screen only (cage 0.1.4)", with(SCREEN, {"wl_seat"}),
         {"input (no virtual keyboard or pointer)", "resize (no output management)", "clipboard (no data control)",
          "cursor (no image capture)"}},
        {"sway 1.7",
         with(SCREEN, {"wl_seat", "zwp_virtual_keyboard_manager_v1", "zwlr_virtual_pointer_manager_v1",
                       "zwlr_output_manager_v1", "zwlr_data_control_manager_v1"}),
         {"cursor (no image capture)"}},
        {"keyboard without pointer", with(SCREEN, {"wl_seat", "zwp_virtual_keyboard_manager_v1"}),
         {"input (no virtual keyboard or pointer)", "resize (no output management)", "clipboard (no data control)",
          "cursor (no image capture)"}},
        {"everything, newer data control",
         with(SCREEN, {"wl_seat", "zwp_virtual_keyboard_manager_v1", "zwlr_virtual_pointer_manager_v1",
                       "zwlr_output_manager_v1", "ext_data_control_manager_v1",
                       "ext_output_image_capture_source_manager_v1", "ext_image_copy_capture_manager_v1"}),
         {}},
        {"only one of the two cursor globals", with(SCREEN, {"ext_image_copy_capture_manager_v1"}),
         {"input (no virtual keyboard or pointer)", "resize (no output management)", "clipboard (no data control)",
          "cursor (no image capture)"}},
    };
    for (const Case& c : cases) {
        // The case label is streamed into the failure message, so a failing row can be told apart.
        EXPECT_EQ(missing_capabilities(c.globals), c.missing) << c.what;
    }
}

TEST(Capabilities, UnreachableSocketIsAnError) {
    // A socket name in a directory that does not exist yields an error rather than an empty list
    // of globals.
    EXPECT_FALSE(announced_globals("wayland-none", "/nonexistent", {2, 0}).has_value());
}

}  // namespace
}  // namespace zephrane::compositor
