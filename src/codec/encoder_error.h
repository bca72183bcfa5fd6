#pragma once
// Errors of the video encoder: choosing a back end, opening it, and encoding with it.
#include <fmt/format.h>

#include <string>
#include <utility>

namespace zephrane::codec {

class EncoderError {
public:
    enum class Kind { NoEncoder, InitFailed, EncodeFailed };

    // Every back end was tried and none could be opened: "no encoder available".
    static EncoderError no_encoder() { return EncoderError(Kind::NoEncoder, {}); }
    // "encoder initialization failed: " + detail.
    static EncoderError init_failed(std::string detail) {
        return EncoderError(Kind::InitFailed, std::move(detail));
    }
    // "encode failed: " + detail.
    static EncoderError encode_failed(std::string detail) {
        return EncoderError(Kind::EncodeFailed, std::move(detail));
    }

    Kind kind() const { return kind_; }
    // The text after the fixed prefix (empty for NoEncoder).
    const std::string& detail() const { return detail_; }

    friend bool operator==(const EncoderError&, const EncoderError&) = default;

private:
    EncoderError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

// The display text, e.g. "encode failed: expected 16 bytes, got 15".
std::string to_string(const EncoderError& error);

}  // namespace zephrane::codec

template <>
struct fmt::formatter<zephrane::codec::EncoderError> : fmt::formatter<std::string> {
    auto format(const zephrane::codec::EncoderError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(zephrane::codec::to_string(error), ctx);
    }
};
