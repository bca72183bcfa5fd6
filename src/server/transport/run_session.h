#pragma once
// The session runtime's entry: one session for one connection, from the accepted request
// until the connection or the session ends.
#include "common/error.h"
#include "compositor/backend/compositor_choice.h"
#include "framing/framed_transport.h"
#include "quic/quic_handle.h"
#include "server/transport/session_request.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace zephrane::server {

// Starts with the acceptance checks (accept_session_request): a refused attach ends with
// success, a rejected command string with its error. The transport is the one the handshake
// used, so frames the client already sent are still buffered in it. caller is the
// authenticated user (absent without authentication); compositors are what a new session
// runs on; quic is null except for QUIC.
asio::awaitable<std::expected<void, Error>> run_session(framing::FramedTransport transport, SessionRequest request,
                                                        std::optional<std::string> caller,
                                                        compositor::CompositorPrograms compositors,
                                                        quic::QuicConnectionPtr quic);

}  // namespace zephrane::server
