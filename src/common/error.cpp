/*
 * Builds the report by walking the cause chain from the immediate cause inward, one indented line
 * each.
 */
#include "common/error.h"

namespace zephrane {

std::string Error::report() const {
    std::string out = "Error: " + message_ + "\n";
    if (cause_) {
        out += "\nCaused by:\n";
        for (const Error* c = cause_.get(); c != nullptr; c = c->cause()) {
            out += "    " + c->message() + "\n";
        }
    }
    return out;
}

}  // namespace zephrane
