// Drives one coroutine on a test's io_context, bounded so that a wait that never ends fails
// its test instead of hanging the suite.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>

namespace zephrane::test {

// Runs io until the task ends or the limit passes; the future is ready only in the first case.
template <class T>
std::future<T> run_coroutine(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
        io.run_for(10ms);  // returns early when the io_context runs out of work for a moment
        io.restart();
    }
    return future;
}

}  // namespace zephrane::test
