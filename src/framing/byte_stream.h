#pragma once
// The byte stream every connection runs on, whatever carries it: plain TCP, TLS over TCP,
// standard input/output (SSH subsystem), a local socket to a child process (client side)
// and a QUIC bidirectional stream (quic/quic_stream.h). The framed transport and everything
// above it are written once against this interface.
//
// Writes on sockets never raise SIGPIPE (Asio sends with MSG_NOSIGNAL): a peer that has gone
// away is a failed write_all, whatever the process does with the signal.
//
// Concurrency: one read and one write may be outstanding at the same time (a reader
// coroutine and a writer), provided both run on the stream's executor. For TCP and TLS
// connections that executor is a strand, so the two sides never run in parallel.
#include "common/unique_fd.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/ssl/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

namespace zephrane::framing {

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // The executor the stream's operations complete on; coroutines that share the stream
    // (a reader and a writer) are spawned on it.
    virtual asio::any_io_executor get_executor() = 0;

    // Reads at least one byte into buffer and returns how many arrived; 0 means the peer
    // ended the stream. buffer must not be empty.
    virtual asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> buffer) = 0;

    // Writes every byte, or fails.
    virtual asio::awaitable<std::expected<void, std::error_code>> write_all(std::span<const std::uint8_t> bytes) = 0;

    // Closes both directions at once; outstanding operations complete with an error.
    // Safe to call more than once.
    virtual void close() = 0;
};

// A connected stream socket: plain TCP, or our end of a local socket pair whose other end
// is a child process's standard input and output.
template <typename Protocol>
class SocketStream final : public ByteStream {
public:
    using Socket = typename Protocol::socket;
    explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}
    asio::any_io_executor get_executor() override { return socket_.get_executor(); }
    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> buffer) override;
    asio::awaitable<std::expected<void, std::error_code>> write_all(std::span<const std::uint8_t> bytes) override;
    void close() override;

private:
    Socket socket_;
};
extern template class SocketStream<asio::ip::tcp>;
extern template class SocketStream<asio::local::stream_protocol>;
using TcpStream = SocketStream<asio::ip::tcp>;
using LocalStream = SocketStream<asio::local::stream_protocol>;

// TLS over TCP, after a completed handshake (server or client side alike).
class TlsStream final : public ByteStream {
public:
    explicit TlsStream(asio::ssl::stream<asio::ip::tcp::socket> stream) : stream_(std::move(stream)) {}
    asio::any_io_executor get_executor() override { return stream_.get_executor(); }
    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> buffer) override;
    asio::awaitable<std::expected<void, std::error_code>> write_all(std::span<const std::uint8_t> bytes) override;
    void close() override;

private:
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

// A read descriptor and a write descriptor joined into one stream: standard input and
// output in SSH-subsystem mode. A write to a pipe whose reader has gone raises SIGPIPE, which
// the server ignores.
class PipeStream final : public ByteStream {
public:
    // Operations run on a strand of executor.
    PipeStream(const asio::any_io_executor& executor, UniqueFd read_fd, UniqueFd write_fd);
    // Duplicates of standard input and output, so closing the stream never frees descriptors
    // 0 and 1 for reuse by an unrelated file.
    static std::expected<std::unique_ptr<PipeStream>, std::error_code> standard_io(const asio::any_io_executor& executor);

    asio::any_io_executor get_executor() override { return reader_.get_executor(); }
    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> buffer) override;
    asio::awaitable<std::expected<void, std::error_code>> write_all(std::span<const std::uint8_t> bytes) override;
    void close() override;

private:
    asio::posix::stream_descriptor reader_;
    asio::posix::stream_descriptor writer_;
};

}  // namespace zephrane::framing
