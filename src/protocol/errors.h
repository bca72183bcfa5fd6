#pragma once
// Errors of message body coding and of the frame codec.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/error.h"

namespace zephrane::protocol {

// A message body could not be encoded. Display: "encode error: <description>".
class EncodeError {
public:
    explicit EncodeError(std::string description) : description_(std::move(description)) {}
    const std::string& description() const { return description_; }
    std::string to_string() const { return "encode error: " + description_; }
    bool operator==(const EncodeError&) const = default;

private:
    std::string description_;
};

// A message body could not be decoded. Display: "decode error: <description>"; the
// description names the field or value concerned.
class DecodeError {
public:
    explicit DecodeError(std::string description) : description_(std::move(description)) {}
    const std::string& description() const { return description_; }
    std::string to_string() const { return "decode error: " + description_; }
    bool operator==(const DecodeError&) const = default;

private:
    std::string description_;
};

// Stream conditions the framed reader reports as I/O errors.
enum class StreamError {
    // The stream ended while part of a frame was buffered.
    BytesRemaining = 1,
};
const std::error_category& stream_category();
std::error_code make_error_code(StreamError e);

}  // namespace zephrane::protocol

template <>
struct std::is_error_code_enum<zephrane::protocol::StreamError> : std::true_type {};

namespace zephrane::protocol {

// The largest payload a frame may carry (16 MiB), for writers and readers alike.
inline constexpr std::uint32_t MAX_PAYLOAD_LEN = 16u * 1024u * 1024u;

// Errors of the frame codec, in this order: InvalidMagic, PayloadTooLarge, Encode, Decode, Io.
class CodecError {
public:
    enum class Kind { InvalidMagic, PayloadTooLarge, Encode, Decode, Io };

    static CodecError invalid_magic() { return CodecError(InvalidMagicTag{}); }
    static CodecError payload_too_large(std::uint32_t length) {
        return CodecError(PayloadTooLargeTag{length});
    }
    static CodecError encode(EncodeError e) { return CodecError(std::move(e)); }
    static CodecError decode(DecodeError e) { return CodecError(std::move(e)); }
    static CodecError io(std::error_code e) { return CodecError(e); }
    // "io error: bytes remaining on stream": the stream ended inside a frame.
    static CodecError bytes_remaining() { return io(make_error_code(StreamError::BytesRemaining)); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }

    // Carried values; null / nullopt when the error is of another kind.
    std::optional<std::uint32_t> payload_length() const;
    const EncodeError* encode_error() const { return std::get_if<EncodeError>(&value_); }
    const DecodeError* decode_error() const { return std::get_if<DecodeError>(&value_); }
    const std::error_code* io_error() const { return std::get_if<std::error_code>(&value_); }

    // Display text, e.g. "payload too large: 16777217 bytes (max 16777216)" or
    // "decode error: decode error: missing field `audio`".
    std::string to_string() const;
    // Debug form: the variant name and its carried value, e.g. "PayloadTooLarge(16777217)".
    std::string debug_string() const;
    // Display text of the underlying error (Encode, Decode, Io); nullopt for the others.
    std::optional<std::string> cause() const;
    // This error with its cause chain, for connection and process error reports.
    Error to_error() const;

    bool operator==(const CodecError&) const = default;

private:
    struct InvalidMagicTag {
        bool operator==(const InvalidMagicTag&) const = default;
    };
    struct PayloadTooLargeTag {
        std::uint32_t length;
        bool operator==(const PayloadTooLargeTag&) const = default;
    };
    using Value =
        std::variant<InvalidMagicTag, PayloadTooLargeTag, EncodeError, DecodeError, std::error_code>;

    template <typename T>
    explicit CodecError(T value) : value_(std::move(value)) {}

    Value value_;
};

}  // namespace zephrane::protocol
