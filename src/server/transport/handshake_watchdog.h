#pragma once
// The time limit of a connection's handshake phase: a peer that connects and then stays
// silent (no TLS ClientHello, no Hello, no credentials) must not hold its admission slot
// for ever. When the limit passes, the watchdog runs its action (closing the connection),
// so the pending read ends and the connection task can see why.
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace zephrane::server {

class HandshakeWatchdog {
public:
    // Runs `on_expiry` on `executor` (the connection's strand) at `deadline`, unless the
    // watchdog is disarmed or dropped first.
    HandshakeWatchdog(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline,
                      std::function<void()> on_expiry);
    HandshakeWatchdog(const HandshakeWatchdog&) = delete;
    HandshakeWatchdog& operator=(const HandshakeWatchdog&) = delete;
    ~HandshakeWatchdog();

    // The phase ended in time: the action never runs.
    void disarm();
    // The limit passed and the action ran.
    bool expired() const;

private:
    struct State {
        asio::steady_timer timer;
        std::function<void()> on_expiry;
        bool armed = true;
        bool expired = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace zephrane::server
