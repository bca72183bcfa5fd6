#pragma once
// The framed transport: a byte stream with the frame codec on top, giving whole protocol
// messages in both directions. One object per connection, created before the first read
// and handed from the handshake to the session runtime, so bytes a client sent early are
// never lost.
//
// Reading and writing are separate halves with separate buffers. The session runtime can
// take them apart (split()) so that ONE reader coroutine keeps reading frames into an inbox
// while the loop writes: a read is never cancelled half-way through a frame.
#include "framing/byte_stream.h"
#include "protocol/byte_buffer.h"
#include "protocol/errors.h"
#include "protocol/frame.h"
#include "protocol/messages.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace zephrane::framing {

// One read: a message, the end of the stream (nullopt), or a codec error. A stream that ends
// in the middle of a frame gives CodecError Io "bytes remaining on stream"; a transport read
// failure gives CodecError Io with the system error.
using ReadOutcome = std::expected<std::optional<protocol::Message>, protocol::CodecError>;
using WriteOutcome = std::expected<void, protocol::CodecError>;

// The reading half: its own input buffer. After the end of the stream every further read
// reports the end again; after an unrecoverable codec error (bad magic, oversized length,
// transport failure) every further read reports the same error.
class FrameReader {
public:
    explicit FrameReader(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
    FrameReader(FrameReader&&) noexcept = default;
    FrameReader& operator=(FrameReader&&) noexcept = default;

    asio::awaitable<ReadOutcome> read();
    asio::any_io_executor get_executor() const { return stream_->get_executor(); }

private:
    std::shared_ptr<ByteStream> stream_;
    protocol::ByteBuffer buffer_;
    bool ended_ = false;
    std::optional<protocol::CodecError> failed_;
};

// The writing half: its own output buffer; one write at a time.
class FrameWriter {
public:
    explicit FrameWriter(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
    FrameWriter(FrameWriter&&) noexcept = default;
    FrameWriter& operator=(FrameWriter&&) noexcept = default;

    // Encodes the message as one frame and writes it. An encoding error writes nothing.
    asio::awaitable<WriteOutcome> write(protocol::Message message);
    asio::any_io_executor get_executor() const { return stream_->get_executor(); }
    // Closes the whole connection (both directions); a pending read on the other half ends.
    void close() { stream_->close(); }

private:
    std::shared_ptr<ByteStream> stream_;
    protocol::ByteBuffer buffer_;
};

class FramedTransport {
public:
    // Takes the stream (a std::unique_ptr converts); the halves share it.
    explicit FramedTransport(std::shared_ptr<ByteStream> stream) : reader_(stream), writer_(std::move(stream)) {}

    asio::awaitable<ReadOutcome> read() { return reader_.read(); }
    asio::awaitable<WriteOutcome> write(protocol::Message message) { return writer_.write(std::move(message)); }

    // The executor of the underlying stream (a strand for network connections): spawn the
    // reader coroutine of a split transport here.
    asio::any_io_executor get_executor() const { return writer_.get_executor(); }
    void close() { writer_.close(); }

    // Takes the transport apart into its two halves; whatever is already buffered stays
    // with the reader. The stream closes when both halves are gone (or on close()).
    std::pair<FrameReader, FrameWriter> split() && { return {std::move(reader_), std::move(writer_)}; }

private:
    FrameReader reader_;
    FrameWriter writer_;
};

}  // namespace zephrane::framing
