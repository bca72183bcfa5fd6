#pragma once
// One running session for one connection: start (or attach to) the compositor through the
// capture thread, record a new session, answer SessionReady, then multiplex the workers'
// output toward the client with the client's messages until the connection or the session
// ends, and finally stop the workers and detach, close or clear the session.
#include "common/error.h"
#include "server/session/session_settings.h"
#include "server/transport/framed_transport.h"
#include "server/transport/quic_handle.h"

#include <asio/awaitable.hpp>

#include <expected>

namespace zephrane::server {

// Runs an accepted request to its end. Success after a session ran, whatever ended it; an
// error when start-up failed ("timeout waiting for compositor to start", ...).
asio::awaitable<std::expected<void, Error>> run_session_runtime(FramedTransport transport, SessionSettings settings,
                                                                QuicConnectionPtr quic);

}  // namespace zephrane::server
