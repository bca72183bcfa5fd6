#pragma once
// The one error type of the compositor handle: a launch failure, a capture failure or a
// Wayland failure, each carrying the lower layer's text after a fixed prefix.
#include "common/error.h"

#include <string>
#include <utility>

namespace zephrane::compositor {

class CompositorError {
public:
    enum class Kind { Launch, Capture, Wayland };

    static CompositorError launch(std::string text) { return {Kind::Launch, std::move(text)}; }
    static CompositorError capture(std::string text) { return {Kind::Capture, std::move(text)}; }
    static CompositorError wayland(std::string text) { return {Kind::Wayland, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The embedded text without the prefix.
    const std::string& text() const { return text_; }
    // "failed to start compositor: ...", "capture error: ..." or "wayland error: ...".
    std::string to_string() const;
    // For callers that end a connection or the process with it.
    Error to_error() const { return Error(to_string()); }

    bool operator==(const CompositorError&) const = default;

private:
    CompositorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

}  // namespace zephrane::compositor
