/*
 * Each error carries one Kind and a text. It can be built only through the static factories,
 * because the constructor is private. Only the three factories that take a string fill the text;
 * the rest leave it empty.
 */
#pragma once
// Errors of the cursor capturer.
#include <string>
#include <utility>

namespace zephrane::compositor {

class CursorCaptureError {
public:
    // Connect, CaptureFailed and Shm carry a text; every other kind keeps an empty one.
    enum class Kind {
        Connect,
        NoShm,
        NoOutput,
        NoSeat,
        NoSourceManager,
        NoCopyManager,
        NoConstraints,
        SessionStopped,
        CaptureFailed,
        Shm,
    };

    // Each factory fixes its kind, so a caller cannot pair a kind with text it does not expect.
    static CursorCaptureError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
    static CursorCaptureError no_shm() { return {Kind::NoShm, {}}; }
    static CursorCaptureError no_output() { return {Kind::NoOutput, {}}; }
    static CursorCaptureError no_seat() { return {Kind::NoSeat, {}}; }
    static CursorCaptureError no_source_manager() { return {Kind::NoSourceManager, {}}; }
    static CursorCaptureError no_copy_manager() { return {Kind::NoCopyManager, {}}; }
    static CursorCaptureError no_constraints() { return {Kind::NoConstraints, {}}; }
    static CursorCaptureError session_stopped() { return {Kind::SessionStopped, {}}; }
    static CursorCaptureError capture_failed(std::string text) { return {Kind::CaptureFailed, std::move(text)}; }
    static CursorCaptureError shm(std::string text) { return {Kind::Shm, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The embedded text (empty for the variants without one).
    const std::string& text() const { return text_; }
    // "wayland connect: ...", "no wl_shm global", ..., "capture failed: ..." or "shm error: ...".
    std::string to_string() const;

    // Compares both kind and text, so two Connect errors with different reasons are unequal.
    bool operator==(const CursorCaptureError&) const = default;

private:
    // Private, so the factories above are the only way to make a value.
    CursorCaptureError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

}  // namespace zephrane::compositor
