/*
 * Both startup waits share one helper. poll_until rings the session doorbell until a deadline that
 * is fixed when the wait begins. The three outcomes of a poll map to the item, the time-out text
 * or the text saying the thread ended.
 */
#include "server/session/capture_startup.h"

#include <utility>

namespace zephrane::server {
namespace {

using Clock = std::chrono::steady_clock;

// The first item `poll` yields within `limit`; an error with one of the two texts when the
// time runs out or the source closes first.
template <class T, class PollFn>
asio::awaitable<std::expected<T, Error>> first_of(Doorbell& bell, PollFn poll, Clock::duration limit,
                                                  const char* timed_out, const char* closed) {
    // The deadline is taken once here, so each wait gets the whole limit, counted from the call,
    // no matter how often the bell rings.
    auto waiting = poll_until(bell, Clock::now() + limit, std::move(poll));
    Poll<T> polled = co_await std::move(waiting);
    // poll_until hands back Empty only after the deadline passed and its last look still found
    // nothing.
    if (polled.is_empty()) {
        co_return std::unexpected(Error(timed_out));
    }
    // Closed means the sender was dropped without sending and nothing is queued, so the capture
    // thread ended before delivering.
    if (polled.is_closed()) {
        co_return std::unexpected(Error(closed));
    }
    co_return polled.take();
}

}  // namespace

asio::awaitable<std::expected<CompositorDetails, Error>> wait_for_compositor(
    Doorbell& bell, OneShotReceiver<CompositorDetails>& details, Clock::duration limit) {
    return first_of<CompositorDetails>(
        bell, [&details] { return details.try_take(); }, limit, "timeout waiting for compositor to start",
        "capture thread died before compositor started");
}

asio::awaitable<std::expected<CapturedFrame, Error>> wait_for_first_frame(Doorbell& bell,
                                                                         BoundedReceiver<CapturedFrame>& frames,
                                                                         Clock::duration limit) {
    return first_of<CapturedFrame>(
        bell, [&frames] { return frames.try_receive(); }, limit, "timeout waiting for first frame",
        "capture thread died before producing a frame");
}

}  // namespace zephrane::server
