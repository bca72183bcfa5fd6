/*
 * Gives the codec's errors their text. A std::error_category lets stream conditions travel inside
 * std::error_code, and CodecError gets display, debug and cause strings, each chosen by a switch
 * on kind(). to_error combines to_string and cause to nest the underlying message under the
 * codec's own.
 */
#include "protocol/errors.h"

#include <fmt/format.h>

#include "common/debug_text.h"

namespace zephrane::protocol {

namespace {

// Only one code is named; any other code that reaches message() falls out of the switch to the
// generic text.
class StreamCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "zephrane_protocol::stream"; }
    std::string message(int code) const override {
        switch (static_cast<StreamError>(code)) {
            case StreamError::BytesRemaining: return "bytes remaining on stream";
        }
        return "unknown stream error";
    }
};

}  // namespace

const std::error_category& stream_category() {
    // A function-local static gives one category object for the whole process. error_code compares
    // categories by address, so every code made from StreamError must come from this one.
    static const StreamCategory category;
    return category;
}

// Found by argument-dependent lookup once is_error_code_enum marks StreamError, which is what lets
// std::error_code be built straight from the enum.
std::error_code make_error_code(StreamError e) {
    return {static_cast<int>(e), stream_category()};
}

std::optional<std::uint32_t> CodecError::payload_length() const {
    if (const auto* p = std::get_if<PayloadTooLargeTag>(&value_)) {
        return p->length;
    }
    return std::nullopt;
}

std::string CodecError::to_string() const {
    switch (kind()) {
        case Kind::InvalidMagic: return "invalid magic bytes";
        // payload_length holds a value only for this kind, so the case label covers the
        // dereference.
        case Kind::PayloadTooLarge:
            return fmt::format("payload too large: {} bytes (max {})", *payload_length(),
                               MAX_PAYLOAD_LEN);
        case Kind::Encode: return "encode error: " + encode_error()->to_string();
        case Kind::Decode: return "decode error: " + decode_error()->to_string();
        case Kind::Io: return "io error: " + io_error()->message();
    }
    return "unknown codec error";
}

std::string CodecError::debug_string() const {
    switch (kind()) {
        case Kind::InvalidMagic: return "InvalidMagic";
        case Kind::PayloadTooLarge: return fmt::format("PayloadTooLarge({})", *payload_length());
        case Kind::Encode: return "Encode(EncodeError(" + debug_quoted(encode_error()->description()) + "))";
        case Kind::Decode: return "Decode(DecodeError(" + debug_quoted(decode_error()->description()) + "))";
        case Kind::Io:
            return fmt::format("Io({{ category: {}, code: {}, message: {} }})",
                               debug_quoted(io_error()->category().name()), io_error()->value(),
                               debug_quoted(io_error()->message()));
    }
    return "Unknown";
}

// Only the three kinds that wrap another error have a cause. InvalidMagic and PayloadTooLarge give
// nullopt, so to_error builds a single-level Error for them.
std::optional<std::string> CodecError::cause() const {
    switch (kind()) {
        case Kind::Encode: return encode_error()->to_string();
        case Kind::Decode: return decode_error()->to_string();
        case Kind::Io: return io_error()->message();
        default: return std::nullopt;
    }
}

Error CodecError::to_error() const {
    if (auto inner = cause()) {
        return Error(to_string(), Error(std::move(*inner)));
    }
    return Error(to_string());
}

}  // namespace zephrane::protocol
