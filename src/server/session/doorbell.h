#pragma once
// The session loop's one wake-up. Every source (worker queues, the client reader, one-shot
// channels) rings the bell after it has pushed an item or closed; the loop then polls its
// sources without blocking. The bell carries no data, so a ring that is merged with an
// earlier one, or swallowed by a cancelled wait, loses nothing: the waiter always polls its
// sources before it waits again.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>

namespace zephrane::server {

class Doorbell {
public:
    explicit Doorbell(const asio::any_io_executor& executor);
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // Safe from any thread; never blocks. Rings that arrive while one is pending merge.
    void ring();

    // Waits for the next ring (returns at once when one is pending).
    asio::awaitable<void> wait();

    // As wait(), but gives up at the deadline: true when rung, false on time-out.
    asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

private:
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

}  // namespace zephrane::server
