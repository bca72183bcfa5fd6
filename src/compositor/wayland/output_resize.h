#pragma once
// Changing the size of the compositor's output through wlr-output-management: a
// configuration that enables the first head with a custom mode of the requested size.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "compositor/wayland/connection.h"

namespace zephrane::compositor {

class ResizeError {
public:
    enum class Kind { Connect, NoManager, NoHead, ApplyFailed, Timeout };

    static ResizeError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
    static ResizeError no_manager() { return {Kind::NoManager, {}}; }
    static ResizeError no_head() { return {Kind::NoHead, {}}; }
    static ResizeError apply_failed(std::string text) { return {Kind::ApplyFailed, std::move(text)}; }
    static ResizeError timeout() { return {Kind::Timeout, {}}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // "wayland connect: ...", "no output manager global", "no head found",
    // "apply failed: ..." or "timed out waiting for manager/head discovery".
    std::string to_string() const;

    bool operator==(const ResizeError&) const = default;

private:
    ResizeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

class OutputResizer {
public:
    // Connects, binds the output manager and waits up to 2 seconds for its first head and
    // configuration serial. A head without a serial still yields a resizer.
    static std::expected<OutputResizer, ResizeError> connect(std::string_view socket_name,
                                                             std::string_view runtime_dir,
                                                             const CompositorPeer& peer);

    OutputResizer(OutputResizer&&) noexcept;
    OutputResizer& operator=(OutputResizer&&) noexcept;
    ~OutputResizer();

    // Applies width x height at 60 Hz to the head and waits up to 3 seconds for the
    // compositor's verdict. The size is passed on unchanged. The resizer stays usable
    // after an error.
    std::expected<void, ResizeError> resize(uint32_t width, uint32_t height);
    // True once the compositor let a wait run out of time.
    bool timed_out() const;

private:
    struct Impl;
    explicit OutputResizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zephrane::compositor
