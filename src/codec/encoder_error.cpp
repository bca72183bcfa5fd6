/*
 * Turns an EncoderError into display text: a fixed phrase for each kind, with the detail appended
 * for the two failure kinds.
 */
#include "codec/encoder_error.h"

namespace zephrane::codec {

std::string to_string(const EncoderError& error) {
    switch (error.kind()) {
        case EncoderError::Kind::NoEncoder:
            return "no encoder available";
        case EncoderError::Kind::InitFailed:
            return "encoder initialization failed: " + error.detail();
        case EncoderError::Kind::EncodeFailed:
            return "encode failed: " + error.detail();
    }
    // Reached only for a Kind value outside the three enumerators.
    return "encoder error";
}

}  // namespace zephrane::codec
