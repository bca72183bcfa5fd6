/*
 * Converts between message values and frames on a byte stream. encode sizes the CBOR body before
 * touching the output and then writes header and body into one prepared block. decode reads the
 * buffer's front and returns nullopt until a whole frame is there. decode_eof judges leftover
 * bytes once the stream closes.
 */
#include "protocol/frame.h"

#include "protocol/body.h"

namespace zephrane::protocol {

std::expected<void, CodecError> ZephraneCodec::encode(const Message& message, ByteBuffer& out) const {
    const auto id = static_cast<std::uint8_t>(message.message_id());
    const auto size = body::encoded_size(message);
    if (!size) {
        return std::unexpected(CodecError::encode(size.error()));
    }
    if (*size > MAX_PAYLOAD_LEN) {
        // Bodies this large are at most a few times 16 MiB, so the length fits 32 bits only
        // when it is near the limit; report the saturated value otherwise.
        const auto reported = *size > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(*size);
        return std::unexpected(CodecError::payload_too_large(reported));
    }
    // Both failures return above, before prepare, so out is touched only when the whole frame is
    // written.
    const auto length = static_cast<std::uint32_t>(*size);
    auto space = out.prepare(FRAME_HEADER_LEN + length);
    std::uint8_t* p = space.data();
    p[0] = FRAME_MAGIC[0];
    p[1] = FRAME_MAGIC[1];
    p[2] = id;
    // The length is stored low byte first, so 300 (0x12C) becomes 2C 01 00 00.
    p[3] = static_cast<std::uint8_t>(length);
    p[4] = static_cast<std::uint8_t>(length >> 8);
    p[5] = static_cast<std::uint8_t>(length >> 16);
    p[6] = static_cast<std::uint8_t>(length >> 24);
    body::write(message, p + FRAME_HEADER_LEN);
    out.commit(FRAME_HEADER_LEN + length);
    return {};
}

std::expected<std::optional<Message>, CodecError> ZephraneCodec::decode(ByteBuffer& in) const {
    if (in.size() < FRAME_HEADER_LEN) {
        return std::nullopt;
    }
    const std::uint8_t* p = in.data();
    if (p[0] != FRAME_MAGIC[0] || p[1] != FRAME_MAGIC[1]) {
        return std::unexpected(CodecError::invalid_magic());
    }
    const std::uint32_t length = std::uint32_t{p[3]} | std::uint32_t{p[4]} << 8 |
                                 std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 24;
    if (length > MAX_PAYLOAD_LEN) {
        return std::unexpected(CodecError::payload_too_large(length));
    }
    const std::size_t frame_len = FRAME_HEADER_LEN + length;
    if (in.size() < frame_len) {
        const std::size_t missing = frame_len - in.size();
        if (in.spare_capacity() < missing) {
            // Growing by exactly the missing amount lets the rest arrive without further growth. A
            // header announcing 1000 bytes with 207 buffered gives frame_len 1007 and missing 800.
            in.reserve(missing);
        }
        return std::nullopt;
    }
    auto message = Message::decode(in.readable().subspan(FRAME_HEADER_LEN, length));
    // The frame is dropped before the result is checked. If this came after the check, a bad body
    // would stay at the front and every later call would fail on it again.
    in.consume(frame_len);
    if (!message) {
        return std::unexpected(CodecError::decode(std::move(message.error())));
    }
    return std::optional<Message>(std::move(*message));
}

std::expected<void, CodecError> ZephraneCodec::decode_eof(const ByteBuffer& in) {
    if (in.empty()) {
        return {};
    }
    return std::unexpected(CodecError::bytes_remaining());
}

}  // namespace zephrane::protocol
