/*
 * Implements the ByteStream variants by routing each one through two shared coroutine helpers. The
 * helpers await Asio operations with as_tuple, so failures come back as error codes rather than
 * exceptions, and then turn those codes into std::expected. End of stream, including an unclean
 * TLS close, becomes a read of 0 bytes. Every close() shuts down and closes while discarding
 * errors, so calling it again is harmless. SocketStream is explicitly instantiated for TCP and
 * local sockets, matching the header's extern declarations.
 */
#include "framing/byte_stream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace zephrane::framing {
namespace {

// co_await with this token yields the error code and byte count as a tuple instead of throwing.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The end of the peer's data is a normal outcome (0 bytes), not an error. For TLS a peer
// that closes the TCP connection without a close_notify alert is treated the same way:
// the framed layer above still notices a frame cut in half.
std::expected<std::size_t, std::error_code> read_outcome(std::error_code ec, std::size_t n) {
    // A successful async_read_some into a non-empty buffer transfers at least one byte, so 0 can
    // only mean end of stream.
    if (!ec) {
        return n;
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        return 0;
    }
    return std::unexpected(ec);
}

std::expected<void, std::error_code> write_outcome(std::error_code ec) {
    if (ec) {
        return std::unexpected(ec);
    }
    return {};
}

template <typename Stream>
asio::awaitable<std::expected<std::size_t, std::error_code>> read_some_from(Stream& stream,
                                                                              std::span<std::uint8_t> buffer) {
    // This may return fewer bytes than buffer.size(); callers read again for more.
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
    co_return read_outcome(ec, n);
}

template <typename Stream>
asio::awaitable<std::expected<void, std::error_code>> write_all_to(Stream& stream,
                                                                    std::span<const std::uint8_t> bytes) {
    // async_write keeps writing until every byte is sent or one write fails. The partial count is
    // dropped because any failure fails the whole call.
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    (void)n;
    co_return write_outcome(ec);
}

}  // namespace

template <typename Protocol>
asio::awaitable<std::expected<std::size_t, std::error_code>> SocketStream<Protocol>::read_some(
    std::span<std::uint8_t> buffer) {
    // These members are not coroutines. They return the helper's awaitable, which refers to
    // socket_ and to the caller's buffer, so both must outlive the co_await.
    return read_some_from(socket_, buffer);
}

template <typename Protocol>
asio::awaitable<std::expected<void, std::error_code>> SocketStream<Protocol>::write_all(
    std::span<const std::uint8_t> bytes) {
    return write_all_to(socket_, bytes);
}

template <typename Protocol>
void SocketStream<Protocol>::close() {
    std::error_code ignored;
    // Shutdown comes before close so the peer sees the end. Errors such as an already-closed
    // socket are ignored, so a second close() is a no-op.
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
}

template class SocketStream<asio::ip::tcp>;
template class SocketStream<asio::local::stream_protocol>;

asio::awaitable<std::expected<std::size_t, std::error_code>> TlsStream::read_some(std::span<std::uint8_t> buffer) {
    return read_some_from(stream_, buffer);
}

asio::awaitable<std::expected<void, std::error_code>> TlsStream::write_all(std::span<const std::uint8_t> bytes) {
    return write_all_to(stream_, bytes);
}

void TlsStream::close() {
    // No close_notify: it would need a round trip the peer may never answer.
    std::error_code ignored;
    // lowest_layer is the TCP socket underneath. Closing it makes pending TLS reads and writes
    // complete with an error.
    stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
}

PipeStream::PipeStream(const asio::any_io_executor& executor, UniqueFd read_fd, UniqueFd write_fd)
    : reader_(asio::make_strand(executor), read_fd.release()), writer_(reader_.get_executor(), write_fd.release()) {}

std::expected<std::unique_ptr<PipeStream>, std::error_code> PipeStream::standard_io(
    const asio::any_io_executor& executor) {
    // A minimum of 3 keeps the copy off descriptors 0 to 2. F_DUPFD_CLOEXEC keeps it from passing
    // into executed children.
    UniqueFd in(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!in.valid()) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    UniqueFd out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!out.valid()) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return std::make_unique<PipeStream>(executor, std::move(in), std::move(out));
}

asio::awaitable<std::expected<std::size_t, std::error_code>> PipeStream::read_some(std::span<std::uint8_t> buffer) {
    return read_some_from(reader_, buffer);
}

asio::awaitable<std::expected<void, std::error_code>> PipeStream::write_all(std::span<const std::uint8_t> bytes) {
    return write_all_to(writer_, bytes);
}

void PipeStream::close() {
    std::error_code ignored;
    // Only the duplicates are closed; the process's own standard input and output stay open.
    reader_.close(ignored);
    writer_.close(ignored);
}

}  // namespace zephrane::framing
