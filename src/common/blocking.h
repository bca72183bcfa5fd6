#pragma once
// The run time's pool for blocking work (registry reads, clipboard writes, file transfers)
// and helpers that run one job on a pool while the calling coroutine waits without blocking
// its thread.
#include "common/error.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zephrane {

// The process-wide pool. It is never destroyed: a job stuck in a blocking call must not
// hold up the process exit.
asio::thread_pool& blocking_pool();

// Runs job() on `pool` and resumes the caller on its own executor with the result, or with
// nothing once `limit` has passed or when the job threw. A job still running at the limit
// runs on to its end; its result is dropped.
template <typename Job, typename R = std::invoke_result_t<Job&>>
asio::awaitable<std::optional<R>> run_with_time_limit(asio::thread_pool& pool, Job job,
                                                      std::chrono::steady_clock::duration limit) {
    struct Outcome {
        asio::steady_timer timer;
        std::optional<R> result;
    };
    auto executor = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<Outcome>(Outcome{asio::steady_timer(executor, limit), std::nullopt});
    asio::post(pool, [outcome, executor, job = std::move(job)]() mutable {
        std::optional<R> result;
        try {
            result.emplace(job());
        } catch (...) {
        }
        // Back on the caller's executor, where the waiting coroutine lives.
        asio::post(executor, [outcome, result = std::move(result)]() mutable {
            outcome->result = std::move(result);
            outcome->timer.cancel();
        });
    });
    std::error_code ignored;
    co_await outcome->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return std::move(outcome->result);
}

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

}  // namespace zephrane
