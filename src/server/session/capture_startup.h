#pragma once
// The session's two waits on a starting capture thread: for the compositor to run, then for
// the first encoded frame. Each is bounded; the texts say which one ran out or whether the
// thread ended first.
#include "common/error.h"
#include "server/session/capture_loop.h"
#include "server/session/captured_frame.h"
#include "server/session/channel.h"
#include "server/session/doorbell.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>

namespace zephrane::server {

struct StartLimits {
    std::chrono::steady_clock::duration compositor = std::chrono::seconds(15);
    std::chrono::steady_clock::duration first_frame = std::chrono::seconds(10);
};

// The compositor's details; "timeout waiting for compositor to start" after `limit`, or
// "capture thread died before compositor started".
asio::awaitable<std::expected<CompositorDetails, Error>> wait_for_compositor(
    Doorbell& bell, OneShotReceiver<CompositorDetails>& details, std::chrono::steady_clock::duration limit);

// The first frame; "timeout waiting for first frame" after `limit`, or "capture thread died
// before producing a frame".
asio::awaitable<std::expected<CapturedFrame, Error>> wait_for_first_frame(
    Doorbell& bell, BoundedReceiver<CapturedFrame>& frames, std::chrono::steady_clock::duration limit);

}  // namespace zephrane::server
