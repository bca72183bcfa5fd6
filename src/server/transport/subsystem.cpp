#include "server/transport/subsystem.h"

#include "server/transport/byte_stream.h"
#include "server/transport/handshake.h"

#include <asio/this_coro.hpp>

namespace zephrane::server {

asio::awaitable<std::expected<void, Error>> run_subsystem() {
    auto stream = PipeStream::standard_io(co_await asio::this_coro::executor);
    if (!stream) {
        co_return std::unexpected(Error("failed to open standard input/output: " + stream.error().message()));
    }
    co_return co_await handle_session(std::move(*stream), false, nullptr);
}

}  // namespace zephrane::server
