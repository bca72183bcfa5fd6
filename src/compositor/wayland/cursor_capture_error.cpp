#include "compositor/wayland/cursor_capture_error.h"

namespace zephrane::compositor {

std::string CursorCaptureError::to_string() const {
    switch (kind_) {
        case Kind::Connect:
            return "wayland connect: " + text_;
        case Kind::NoShm:
            return "no wl_shm global";
        case Kind::NoOutput:
            return "no wl_output global";
        case Kind::NoSeat:
            return "no wl_seat global";
        case Kind::NoSourceManager:
            return "no ext_output_image_capture_source_manager_v1 global (compositor lacks staging cursor-capture "
                   "support)";
        case Kind::NoCopyManager:
            return "no ext_image_copy_capture_manager_v1 global (compositor lacks staging cursor-capture support)";
        case Kind::NoConstraints:
            return "compositor never sent buffer constraints for the cursor session";
        case Kind::SessionStopped:
            return "cursor capture session stopped by the compositor";
        case Kind::CaptureFailed:
            return "capture failed: " + text_;
        case Kind::Shm:
            return "shm error: " + text_;
    }
    return text_;
}

}  // namespace zephrane::compositor
