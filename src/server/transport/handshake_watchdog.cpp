#include "server/transport/handshake_watchdog.h"

namespace zephrane::server {

HandshakeWatchdog::HandshakeWatchdog(const asio::any_io_executor& executor,
                                     std::chrono::steady_clock::time_point deadline, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(State{asio::steady_timer(executor, deadline), std::move(on_expiry)})) {
    // The handler holds the state, not this object: it may run after the watchdog is gone,
    // and then finds it disarmed.
    state_->timer.async_wait([state = state_](const std::error_code& ec) {
        if (ec || !state->armed) {
            return;
        }
        state->armed = false;
        state->expired = true;
        state->on_expiry();
    });
}

HandshakeWatchdog::~HandshakeWatchdog() { disarm(); }

void HandshakeWatchdog::disarm() {
    if (state_->armed) {
        state_->armed = false;
        state_->timer.cancel();
    }
}

bool HandshakeWatchdog::expired() const { return state_->expired; }

}  // namespace zephrane::server
