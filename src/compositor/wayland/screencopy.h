#pragma once
// Grabbing complete frames of the compositor's output with wlr-screencopy into shared
// memory, one synchronous capture at a time, on a Wayland connection of its own.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "common/rgba_frame.h"
#include "compositor/wayland/capture_error.h"
#include "compositor/wayland/connection.h"

namespace zephrane::compositor {

// One `buffer` event of a screencopy frame: the shared-memory buffer the compositor can
// fill.
struct BufferOffer {
    uint32_t format = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    bool operator==(const BufferOffer&) const = default;
};

// Whether `offer` takes the place of the recorded one: a 4-byte offer always does, a
// 3-byte offer only when nothing or another 3-byte offer is recorded, an unsupported
// format never. Among equal classes the last offer wins.
bool offer_replaces(const std::optional<BufferOffer>& recorded, const BufferOffer& offer);

class ScreenCapturer {
public:
    // Connects to runtime_dir/socket_name and binds wl_shm, the first wl_output and the
    // screencopy manager; fails when one of them is not announced.
    static std::expected<ScreenCapturer, CaptureError> connect(std::string_view socket_name,
                                                               std::string_view runtime_dir,
                                                               const CompositorPeer& peer);

    ScreenCapturer(ScreenCapturer&&) noexcept;
    ScreenCapturer& operator=(ScreenCapturer&&) noexcept;
    ~ScreenCapturer();

    // Grabs the whole output (with the pointer drawn in when `overlay_cursor` is set) and
    // returns it as RGBA. Blocks until the compositor has filled the buffer, each wait bounded
    // by COMPOSITOR_ANSWER_TIME. The capturer stays usable after an error.
    std::expected<RgbaFrame, CaptureError> capture_frame(bool overlay_cursor);
    // True once the compositor let a wait run out of time.
    bool timed_out() const;

private:
    struct Impl;
    explicit ScreenCapturer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zephrane::compositor
