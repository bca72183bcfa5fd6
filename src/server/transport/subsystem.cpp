#include "server/transport/subsystem.h"

#include "framing/byte_stream.h"
#include "server/transport/handshake.h"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zephrane::server {

asio::awaitable<std::expected<void, Error>> run_subsystem(compositor::CompositorPrograms compositors) {
    auto stream = framing::PipeStream::standard_io(co_await asio::this_coro::executor);
    if (!stream) {
        co_return std::unexpected(Error("failed to open standard input/output: " + stream.error().message()));
    }
    // The connection runs on its stream's strand, as network connections do, so a reader
    // coroutine and the writer of the session runtime never touch the stream in parallel.
    auto executor = (*stream)->get_executor();
    auto connection = handle_session(std::move(*stream), ConnectionPolicy{false, compositors}, nullptr);
    co_return co_await asio::co_spawn(executor, std::move(connection), asio::use_awaitable);
}

}  // namespace zephrane::server
