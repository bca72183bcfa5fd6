#pragma once
// The frame codec: one message per frame.
//
//   offset 0  2 bytes  magic "ZP"
//   offset 2  1 byte   message id (written from the message; ignored when reading)
//   offset 3  4 bytes  payload length, unsigned little-endian, at most MAX_PAYLOAD_LEN
//   offset 7           payload: the message's CBOR body
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "protocol/byte_buffer.h"
#include "protocol/errors.h"
#include "protocol/messages.h"

namespace zephrane::protocol {

inline constexpr std::size_t FRAME_HEADER_LEN = 7;
inline constexpr std::uint8_t FRAME_MAGIC[2] = {'Z', 'P'};

// Stateless; each connection direction uses its own buffer.
class ZephraneCodec {
public:
    // Appends `message` to `out` as one frame. The body is written straight into the buffer
    // (sized first, reserved once), so byte fields are copied exactly once. On failure
    // (Encode, PayloadTooLarge) nothing is written.
    std::expected<void, CodecError> encode(const Message& message, ByteBuffer& out) const;

    // Takes the first complete frame off the front of `in` and returns its message; nullopt
    // when more bytes are needed. A frame that is still arriving makes the buffer grow once
    // so that the whole rest of the frame fits its spare capacity.
    // InvalidMagic and PayloadTooLarge leave the buffer as it is (the stream cannot be
    // resynchronised); a Decode failure removes the bad frame, so the stream stays in step.
    std::expected<std::optional<Message>, CodecError> decode(ByteBuffer& in) const;

    // What a reader reports when its stream has ended: nothing when the buffer is empty
    // (the stream ended between frames), else Io "bytes remaining on stream".
    static std::expected<void, CodecError> decode_eof(const ByteBuffer& in);
};

}  // namespace zephrane::protocol
