/*
 * Turns a compositor error into its message: a prefix chosen by its kind, followed by the stored
 * text.
 */
#include "compositor/backend/compositor_error.h"

namespace zephrane::compositor {

std::string CompositorError::to_string() const {
    switch (kind_) {
        case Kind::Launch:
            return "failed to start compositor: " + text_;
        case Kind::Capture:
            return "capture error: " + text_;
        case Kind::Wayland:
            return "wayland error: " + text_;
    }
    // Reached only for a kind outside the enum, which gets the bare text.
    return text_;
}

}  // namespace zephrane::compositor
