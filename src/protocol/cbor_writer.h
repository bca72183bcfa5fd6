#pragma once
// CBOR writer (RFC 8949) in the preferred serialization: integers, lengths and counts in
// their shortest head, floats in the shortest of half, single or double precision that keeps
// the value exactly, definite lengths only, no tags.
//
// The writer is generic over its sink so that one walk over a message can first count the
// bytes (CountingSink) and then write them straight into their destination (PointerSink):
// the frame encoder sizes a frame, reserves it once and copies each byte field once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace zephrane::protocol::cbor {

enum class Major : std::uint8_t {
    Unsigned = 0,
    Negative = 1,
    Bytes = 2,
    Text = 3,
    Array = 4,
    Map = 5,
    Tag = 6,
    Simple = 7,
};

inline constexpr std::uint8_t FALSE_BYTE = 0xF4;
inline constexpr std::uint8_t TRUE_BYTE = 0xF5;
inline constexpr std::uint8_t NULL_BYTE = 0xF6;
inline constexpr std::uint8_t HALF_BYTE = 0xF9;
inline constexpr std::uint8_t SINGLE_BYTE = 0xFA;
inline constexpr std::uint8_t DOUBLE_BYTE = 0xFB;
inline constexpr std::uint8_t BREAK_BYTE = 0xFF;

// Half-precision bits that denote exactly `value`, if there are any.
bool double_to_half_exact(double value, std::uint16_t& half);
// Single-precision value that denotes exactly `value` (NaN payloads included), if any.
bool double_to_single_exact(double value, float& single);
// The value of half-precision bits.
double half_to_double(std::uint16_t half);
// The value of single-precision bits, a NaN's payload kept bit for bit.
double single_to_double(std::uint32_t single);

// Counts bytes without storing them.
class CountingSink {
public:
    void put(const std::uint8_t*, std::size_t n) { count_ += n; }
    void put_byte(std::uint8_t) { ++count_; }
    std::size_t count() const { return count_; }

private:
    std::size_t count_ = 0;
};

// Writes into memory the caller has sized beforehand (with a CountingSink walk).
class PointerSink {
public:
    explicit PointerSink(std::uint8_t* out) : out_(out) {}
    void put(const std::uint8_t* bytes, std::size_t n) {
        if (n > 0) {
            std::memcpy(out_, bytes, n);
            out_ += n;
        }
    }
    void put_byte(std::uint8_t b) { *out_++ = b; }
    std::uint8_t* position() const { return out_; }

private:
    std::uint8_t* out_;
};

template <typename Sink>
class Writer {
public:
    explicit Writer(Sink& sink) : sink_(sink) {}

    void head(Major major, std::uint64_t argument) {
        const auto mt = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
        if (argument < 24) {
            sink_.put_byte(static_cast<std::uint8_t>(mt | argument));
        } else if (argument <= 0xFF) {
            sink_.put_byte(mt | 24);
            sink_.put_byte(static_cast<std::uint8_t>(argument));
        } else if (argument <= 0xFFFF) {
            sink_.put_byte(mt | 25);
            big_endian(argument, 2);
        } else if (argument <= 0xFFFFFFFFu) {
            sink_.put_byte(mt | 26);
            big_endian(argument, 4);
        } else {
            sink_.put_byte(mt | 27);
            big_endian(argument, 8);
        }
    }

    void unsigned_int(std::uint64_t value) { head(Major::Unsigned, value); }
    void signed_int(std::int64_t value) {
        if (value >= 0) {
            head(Major::Unsigned, static_cast<std::uint64_t>(value));
        } else {
            // -1 - n, computed without overflow for the most negative value.
            head(Major::Negative, static_cast<std::uint64_t>(-(value + 1)));
        }
    }
    void boolean(bool value) { sink_.put_byte(value ? TRUE_BYTE : FALSE_BYTE); }
    void null() { sink_.put_byte(NULL_BYTE); }
    void text(std::string_view value) {
        head(Major::Text, value.size());
        sink_.put(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    }
    void bytes(std::span<const std::uint8_t> value) {
        head(Major::Bytes, value.size());
        sink_.put(value.data(), value.size());
    }
    void array(std::uint64_t count) { head(Major::Array, count); }
    void map(std::uint64_t count) { head(Major::Map, count); }

    void float64(double value) {
        std::uint16_t half = 0;
        float single = 0;
        if (double_to_half_exact(value, half)) {
            sink_.put_byte(HALF_BYTE);
            big_endian(half, 2);
        } else if (double_to_single_exact(value, single)) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &single, sizeof bits);
            sink_.put_byte(SINGLE_BYTE);
            big_endian(bits, 4);
        } else {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            sink_.put_byte(DOUBLE_BYTE);
            big_endian(bits, 8);
        }
    }

private:
    void big_endian(std::uint64_t value, int width) {
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
            sink_.put_byte(static_cast<std::uint8_t>(value >> shift));
        }
    }

    Sink& sink_;
};

}  // namespace zephrane::protocol::cbor
