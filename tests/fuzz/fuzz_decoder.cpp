// libFuzzer target: arbitrary bytes through the frame decoder (in uneven pieces, as a socket
// delivers them) and straight into the body decoder. Whatever decodes must re-encode to a
// body that decodes to the same encoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/frame.h"
#include "protocol/messages.h"

namespace {

using namespace zephrane::protocol;

void check_stable(const Message& message) {
    const auto first = message.encode();
    if (!first) {
        std::abort();  // decoded text is valid UTF-8, so encoding cannot fail
    }
    const auto again = Message::decode(*first);
    if (!again || again->encode() != first) {
        std::abort();
    }
}

void feed_frames(const std::uint8_t* data, std::size_t size) {
    ZephraneCodec codec;
    ByteBuffer in;
    std::size_t offset = 0;
    // Piece sizes vary with the input itself, so the fuzzer explores partial frames too.
    std::size_t piece = size > 0 ? 1 + data[0] % 61 : 1;
    while (offset < size) {
        const std::size_t n = std::min(piece, size - offset);
        auto space = in.prepare(n);
        std::memcpy(space.data(), data + offset, n);
        in.commit(n);
        offset += n;
        piece = piece * 3 + 1;
        for (;;) {
            auto result = codec.decode(in);
            if (!result) {
                if (result.error().kind() == CodecError::Kind::Decode) {
                    continue;  // the bad frame is gone; the stream is still in step
                }
                return;  // bad magic or length: the stream cannot go on
            }
            if (!*result) {
                break;
            }
            check_stable(**result);
        }
    }
    (void)ZephraneCodec::decode_eof(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto message = Message::decode({data, size})) {
        check_stable(*message);
    }
    feed_frames(data, size);
    return 0;
}
