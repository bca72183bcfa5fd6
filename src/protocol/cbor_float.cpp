// Exact conversions between double precision and the narrower IEEE 754 forms, for the
// shortest-float rule of the CBOR writer and the half-precision values of the reader.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "protocol/cbor_writer.h"

namespace zephrane::protocol::cbor {

namespace {

std::uint64_t bits_of(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

double half_to_double(std::uint16_t half) {
    const bool negative = (half & 0x8000) != 0;
    const int exponent = (half >> 10) & 0x1F;
    const int mantissa = half & 0x3FF;
    double value = 0;
    if (exponent == 0) {
        value = std::ldexp(mantissa, -24);
    } else if (exponent == 31) {
        if (mantissa == 0) {
            value = INFINITY;
        } else {
            // Keep the NaN payload: it moves to the top of the double's mantissa.
            const std::uint64_t bits = 0x7FF0000000000000ull | (std::uint64_t(mantissa) << 42);
            std::memcpy(&value, &bits, sizeof value);
        }
    } else {
        value = std::ldexp(mantissa + 1024, exponent - 25);
    }
    return negative ? -value : value;
}

double single_to_double(std::uint32_t single) {
    float value = 0;
    std::memcpy(&value, &single, sizeof value);
    if (!std::isnan(value)) {
        return value;
    }
    // Widened by hand: the hardware conversion would quiet a signalling NaN, so the value
    // would not encode back to the bits it came from.
    const std::uint64_t bits = (std::uint64_t(single & 0x80000000u) << 32) | 0x7FF0000000000000ull |
                               (std::uint64_t(single & 0x007FFFFFu) << 29);
    double wide = 0;
    std::memcpy(&wide, &bits, sizeof wide);
    return wide;
}

bool double_to_half_exact(double value, std::uint16_t& half) {
    const std::uint64_t bits = bits_of(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000);
    if (std::isnan(value)) {
        // Representable when the payload fits the half's ten mantissa bits.
        const std::uint64_t payload = bits & 0x000FFFFFFFFFFFFFull;
        if ((payload & ((1ull << 42) - 1)) != 0) {
            return false;
        }
        half = static_cast<std::uint16_t>(sign | 0x7C00 | (payload >> 42));
        return true;
    }
    if (std::isinf(value)) {
        half = sign | 0x7C00;
        return true;
    }
    const double magnitude = std::fabs(value);
    if (magnitude == 0) {
        half = sign;
        return true;
    }
    if (magnitude > 65504.0) {
        return false;
    }
    if (magnitude < std::ldexp(1.0, -14)) {
        // Subnormal half: an integer multiple of 2^-24 below 2^-14.
        const double units = std::ldexp(magnitude, 24);
        if (units != std::floor(units)) {
            return false;
        }
        half = static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(units));
        return true;
    }
    int exponent = 0;
    const double fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exponent
    // magnitude = (1 + m/1024) * 2^(exponent-1): m must be a whole number.
    const double mantissa = (fraction * 2 - 1) * 1024;
    if (mantissa != std::floor(mantissa)) {
        return false;
    }
    half = static_cast<std::uint16_t>(sign | ((exponent - 1 + 15) << 10) |
                                      static_cast<std::uint16_t>(mantissa));
    return true;
}

bool double_to_single_exact(double value, float& single) {
    if (std::isnan(value)) {
        const std::uint64_t bits = bits_of(value);
        const std::uint64_t payload = bits & 0x000FFFFFFFFFFFFFull;
        if ((payload & ((1ull << 29) - 1)) != 0) {
            return false;
        }
        const auto single_bits = static_cast<std::uint32_t>(((bits >> 32) & 0x80000000u) |
                                                            0x7F800000u | (payload >> 29));
        std::memcpy(&single, &single_bits, sizeof single);
        return true;
    }
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
        return false;  // (narrowing it would be undefined)
    }
    const auto narrowed = static_cast<float>(value);
    if (static_cast<double>(narrowed) != value) {
        return false;
    }
    single = narrowed;
    return true;
}

}  // namespace zephrane::protocol::cbor
