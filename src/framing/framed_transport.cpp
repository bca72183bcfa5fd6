#include "framing/framed_transport.h"

namespace zephrane::framing {
namespace {

// Room for one read when the buffer has no spare space left.
constexpr std::size_t READ_CHUNK = 16 * 1024;

}  // namespace

asio::awaitable<ReadOutcome> FrameReader::read() {
    for (;;) {
        if (failed_) {
            co_return std::unexpected(*failed_);
        }
        auto decoded = protocol::ZephraneCodec{}.decode(buffer_);
        if (!decoded) {
            // A bad header cannot be skipped: the stream is out of step for good. A body that
            // does not decode costs only its own frame.
            if (decoded.error().kind() != protocol::CodecError::Kind::Decode) {
                failed_ = decoded.error();
            }
            co_return std::unexpected(decoded.error());
        }
        if (*decoded) {
            if (std::holds_alternative<protocol::AuthResponse>(**decoded)) {
                // The frame held a password: no copy of it stays in the read buffer.
                buffer_.wipe_unread();
            }
            co_return std::move(*decoded);
        }
        if (ended_) {
            if (auto at_end = protocol::ZephraneCodec::decode_eof(buffer_); !at_end) {
                co_return std::unexpected(at_end.error());
            }
            co_return std::nullopt;
        }
        // The decoder reserves room for the rest of a partly received frame; otherwise read
        // into whatever spare space there is, or a fresh chunk.
        auto space = buffer_.prepare(buffer_.spare_capacity() > 0 ? 1 : READ_CHUNK);
        auto got = co_await stream_->read_some(space);
        if (!got) {
            failed_ = protocol::CodecError::io(got.error());
            continue;
        }
        if (*got == 0) {
            ended_ = true;
            continue;
        }
        buffer_.commit(*got);
    }
}

asio::awaitable<WriteOutcome> FrameWriter::write(protocol::Message message) {
    buffer_.clear();
    if (auto encoded = protocol::ZephraneCodec{}.encode(message, buffer_); !encoded) {
        co_return std::unexpected(encoded.error());
    }
    auto written = co_await stream_->write_all(buffer_.readable());
    buffer_.clear();
    if (!written) {
        co_return std::unexpected(protocol::CodecError::io(written.error()));
    }
    co_return WriteOutcome{};
}

}  // namespace zephrane::framing
