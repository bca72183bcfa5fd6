#pragma once
// A QUIC bidirectional stream as the byte stream the handshake and the session run on.
#include "framing/byte_stream.h"
#include "quic/quic_connection.h"

namespace zephrane::quic {

class QuicStream final : public framing::ByteStream {
public:
    QuicStream(QuicConnectionPtr connection, StreamId id) : connection_(std::move(connection)), id_(id) {}

    asio::any_io_executor get_executor() override { return connection_->get_executor(); }
    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> buffer) override {
        return connection_->read_some(id_, buffer);
    }
    asio::awaitable<std::expected<void, std::error_code>> write_all(std::span<const std::uint8_t> bytes) override {
        return connection_->write_all(id_, bytes);
    }
    // The control stream carries the whole conversation: closing it closes the connection.
    void close() override { connection_->close(); }

private:
    QuicConnectionPtr connection_;
    StreamId id_;
};

}  // namespace zephrane::quic
