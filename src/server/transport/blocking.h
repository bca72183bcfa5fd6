#pragma once
// The run time's pool for blocking work (PAM checks, clipboard writes, file transfers) and
// a helper that runs one job there while the calling coroutine waits without blocking its
// thread.
#include "common/error.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zephrane::server {

// The process-wide pool. It is never destroyed: a job stuck in a blocking call must not
// hold up the process exit.
asio::thread_pool& blocking_pool();

// Runs job() on the blocking pool and resumes the caller on its own executor with the
// result. A job that throws is reported as an error carrying the exception's text.
template <typename Job, typename R = std::invoke_result_t<Job&>>
    requires(!std::is_void_v<R>)
asio::awaitable<std::expected<R, Error>> run_blocking(Job job) {
    // std::optional keeps R free of the default-construction requirement of co_spawn.
    auto on_pool = [job = std::move(job)]() mutable -> asio::awaitable<std::optional<R>> {
        co_return std::optional<R>(job());
    };
    try {
        auto spawned = asio::co_spawn(blocking_pool(), std::move(on_pool), asio::use_awaitable);
        std::optional<R> result = co_await std::move(spawned);
        co_return std::move(*result);
    } catch (const std::exception& e) {
        co_return std::unexpected(Error(std::string("blocking job failed: ") + e.what()));
    } catch (...) {
        co_return std::unexpected(Error("blocking job failed"));
    }
}

}  // namespace zephrane::server
