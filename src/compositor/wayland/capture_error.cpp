/*
 * Maps each CaptureError kind to its message, putting the stored text after a fixed prefix for the
 * kinds that carry one.
 */
#include "compositor/wayland/capture_error.h"

namespace zephrane::compositor {

std::string CaptureError::to_string() const {
    switch (kind_) {
        case Kind::Connect:
            return "wayland connect: " + text_;
        case Kind::NoShm:
            return "no wl_shm global";
        case Kind::NoOutput:
            return "no wl_output global";
        case Kind::NoScreencopyManager:
            return "no screencopy manager global";
        case Kind::CaptureFailed:
            return "capture failed: " + text_;
        case Kind::Shm:
            return "shm error: " + text_;
    }
    // Reached only for a Kind value outside the listed enumerators; the stored text is then
    // returned alone.
    return text_;
}

}  // namespace zephrane::compositor
