#include "server/session/doorbell.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <variant>

namespace zephrane::server {

using namespace asio::experimental::awaitable_operators;

Doorbell::Doorbell(const asio::any_io_executor& executor) : channel_(executor, 1) {}

void Doorbell::ring() {
    // A full channel means a ring is already pending: this one merges with it.
    channel_.try_send(asio::error_code{}, true);
}

asio::awaitable<void> Doorbell::wait() {
    co_await channel_.async_receive(asio::use_awaitable);
}

asio::awaitable<bool> Doorbell::wait_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // Built outside the co_await expression (g++ 12 mishandles temporaries inside one).
    auto rung = channel_.async_receive(asio::use_awaitable);
    auto expired = timer.async_wait(asio::use_awaitable);
    auto which = co_await (std::move(rung) || std::move(expired));
    co_return which.index() == 0;
}

}  // namespace zephrane::server
