#pragma once
// Message bodies: the mapping between Message values and their CBOR form.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "protocol/errors.h"
#include "protocol/messages.h"

namespace zephrane::protocol::body {

// The body's size in bytes, or the reason it cannot be encoded (text that is not UTF-8).
std::expected<std::size_t, EncodeError> encoded_size(const Message& message);

// Writes the body to `out`, which has room for exactly encoded_size(message) bytes; call it
// only after encoded_size succeeded.
void write(const Message& message, std::uint8_t* out);

// Reads one message from the start of `payload`; bytes after its item are ignored.
std::expected<Message, DecodeError> read(std::span<const std::uint8_t> payload);

}  // namespace zephrane::protocol::body
