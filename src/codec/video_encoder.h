#pragma once
// The interface the capture thread encodes through, whatever the back end.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codec/encoder_backend.h"
#include "common/pixel_view.h"
#include "codec/encoder_error.h"

namespace zephrane::codec {

// One compressed packet.
struct EncodedFrame {
    std::vector<std::uint8_t> data;  // a copy of the packet's payload (may be empty)
    std::uint64_t timestamp = 0;     // the timestamp given with the picture the packet holds
    bool is_keyframe = false;        // the packet carries the encoder's key flag
};

using EncodeResult = std::expected<std::vector<EncodedFrame>, EncoderError>;

// One encoder serves one frame size and is used by one thread at a time.
class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;

    virtual EncoderBackend backend() const = 0;

    // Encodes one packed RGBA picture of the encoder's size (width * 4 * height bytes) and
    // returns whatever packets the encoder releases right away (often exactly one).
    virtual EncodeResult encode_frame(std::span<const std::uint8_t> rgba, std::uint64_t timestamp,
                                      bool keyframe) = 0;

    // Encodes a picture of the encoder's size read in place (converted straight into the
    // encoder's kept input picture), and returns the packets released right away.
    virtual EncodeResult encode_pixels(const PixelView& pixels, std::uint64_t timestamp, bool keyframe) = 0;

    // Converts a picture of the encoder's size, read in place, into the encoder's kept input
    // picture without encoding it; the pixels are not read after this returns. Encoding it is
    // encode_again's job (on another thread, if the caller likes).
    virtual std::expected<void, EncoderError> load_pixels(const PixelView& pixels) = 0;

    // Encodes the kept picture: the last one loaded or encoded (again, for a still screen's
    // refresh); fails before any picture.
    virtual EncodeResult encode_again(std::uint64_t timestamp, bool keyframe) = 0;

    // Ends the stream and returns the packets still inside the encoder (waits about 500 ms at
    // most). No frames are accepted afterwards.
    virtual EncodeResult flush() = 0;
};

}  // namespace zephrane::codec
