#pragma once
// Grabbing complete frames of the compositor's output with wlr-screencopy into shared
// memory, one synchronous capture at a time, on a Wayland connection of its own. The
// buffer and its mapping are kept from one capture to the next while the compositor offers
// the same one, and a wait blocks on the connection rather than roundtripping.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "common/pixel_view.h"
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

// What one capture asks for.
struct CaptureRequest {
    bool overlay_cursor = false;
    // Wait for the output to change since the previous capture on this capturer (the
    // compositor holds the copy until it has new content). Without it, the current content
    // is copied at once.
    bool only_changed = false;
    // How long to wait for a change before giving up with "nothing changed"; the request
    // stays with the compositor and the next capture picks it up.
    std::chrono::milliseconds change_wait{100};
};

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
    // Grabs the output into the kept buffer and returns a view of it, valid until the next
    // capture; nothing when `only_changed` was asked and the output did not change within
    // `change_wait`. Waits for the compositor's answers are bounded by
    // COMPOSITOR_ANSWER_TIME; while the output stays still, the compositor is asked to answer
    // a roundtrip about once a second, so a hung one is still noticed. The view's bounds were
    // checked against the mapping and the memory file.
    std::expected<std::optional<PixelView>, CaptureError> capture_pixels(const CaptureRequest& request);
    // Roundtrips and dispatches made so far on the capture connection.
    uint64_t roundtrips() const;
    uint64_t dispatches() const;
    // True once the compositor let a wait run out of time.
    bool timed_out() const;

private:
    struct Impl;
    explicit ScreenCapturer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zephrane::compositor
