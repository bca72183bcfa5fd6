#pragma once
// SSH-subsystem mode: the one connection whose protocol travels on standard input and
// output. Authentication is off (the SSH server has already authenticated the user).
#include "common/error.h"
#include "compositor/backend/compositor_choice.h"

#include <asio/awaitable.hpp>

#include <expected>

namespace zephrane::server {

// Runs handle_session on the joined standard input and output, without authentication and
// without a QUIC connection, sessions on `compositors`, and returns its result. Start-up logs its own "Starting in SSH
// subsystem mode" line before calling this. Nothing else may write to standard output.
asio::awaitable<std::expected<void, Error>> run_subsystem(compositor::CompositorPrograms compositors);

}  // namespace zephrane::server
