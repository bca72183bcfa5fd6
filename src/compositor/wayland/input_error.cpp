/*
 * Renders an input error as text, with a label for its kind in front of the reason or interface
 * name.
 */
#include "compositor/wayland/input_error.h"

namespace zephrane::compositor {

std::string InputError::to_string() const {
    switch (kind_) {
        case Kind::Connect:
            return "wayland connect: " + text_;
        case Kind::MissingGlobal:
            return "missing global: " + text_;
        case Kind::Inject:
            return "failed to inject: " + text_;
    }
    return text_;
}

}  // namespace zephrane::compositor
