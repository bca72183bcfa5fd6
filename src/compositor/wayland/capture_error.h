#pragma once
// Errors of the screen capturer and of the shared-memory helpers it shares with the cursor
// capture.
#include <string>
#include <utility>

namespace zephrane::compositor {

class CaptureError {
public:
    enum class Kind { Connect, NoShm, NoOutput, NoScreencopyManager, CaptureFailed, Shm };

    static CaptureError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
    static CaptureError no_shm() { return {Kind::NoShm, {}}; }
    static CaptureError no_output() { return {Kind::NoOutput, {}}; }
    static CaptureError no_screencopy_manager() { return {Kind::NoScreencopyManager, {}}; }
    static CaptureError capture_failed(std::string text) { return {Kind::CaptureFailed, std::move(text)}; }
    static CaptureError shm(std::string text) { return {Kind::Shm, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The embedded text (empty for the variants without one).
    const std::string& text() const { return text_; }
    // "wayland connect: ...", "no wl_shm global", "no wl_output global",
    // "no screencopy manager global", "capture failed: ..." or "shm error: ...".
    std::string to_string() const;

    bool operator==(const CaptureError&) const = default;

private:
    CaptureError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

}  // namespace zephrane::compositor
