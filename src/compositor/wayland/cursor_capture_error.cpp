/*
 * Turns a cursor capture error into readable text. The kinds it shares with CaptureError are built
 * as a CaptureError first and take that wording. The cursor-only kinds have their own fixed
 * sentences here, and most of those name the missing global or the stopped session.
 */
#include "compositor/wayland/cursor_capture_error.h"

#include "compositor/wayland/capture_error.h"

namespace zephrane::compositor {

// The variants the screen capture has as well read as there.
std::string CursorCaptureError::to_string() const {
    switch (kind_) {
        case Kind::Connect:
            return CaptureError::connect(text_).to_string();
        case Kind::NoShm:
            return CaptureError::no_shm().to_string();
        case Kind::NoOutput:
            return CaptureError::no_output().to_string();
        case Kind::NoSeat:
            return "no wl_seat global";
        case Kind::NoSourceManager:
            // Both manager messages name the exact global the registry never announced, with the
            // same closing remark.
            return "no ext_output_image_capture_source_manager_v1 global (compositor lacks staging cursor-capture "
                   "support)";
        case Kind::NoCopyManager:
            return "no ext_image_copy_capture_manager_v1 global (compositor lacks staging cursor-capture support)";
        case Kind::NoConstraints:
            return "compositor never sent buffer constraints for the cursor session";
        case Kind::SessionStopped:
            return "cursor capture session stopped by the compositor";
        case Kind::CaptureFailed:
            return CaptureError::capture_failed(text_).to_string();
        case Kind::Shm:
            return CaptureError::shm(text_).to_string();
    }
    // Reached only if kind_ holds a value outside the enumerators; the stored text is then
    // returned as it is.
    return text_;
}

}  // namespace zephrane::compositor
