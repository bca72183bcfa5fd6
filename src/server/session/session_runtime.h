#pragma once
// One running session for one connection: start (or attach to) the compositor through the
// capture thread, record a new session, answer SessionReady, then multiplex the workers'
// output toward the client with the client's messages until the connection or the session
// ends, and finally stop the workers and detach, close or clear the session.
#include "common/error.h"
#include "framing/framed_transport.h"
#include "quic/quic_handle.h"
#include "server/session/session_settings.h"

#include <asio/awaitable.hpp>

#include <expected>

namespace zephrane::server {

// Runs an accepted request to its end. Success after a session ran, whatever ended it; an
// error when start-up failed ("timeout waiting for compositor to start", ...).
asio::awaitable<std::expected<void, Error>> run_session_runtime(framing::FramedTransport transport,
                                                                SessionSettings settings,
                                                                quic::QuicConnectionPtr quic);

}  // namespace zephrane::server
