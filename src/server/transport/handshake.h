#pragma once
// What every client connection runs first, whatever carries it: greeting, optional PAM
// authentication, session control (list, close), then the hand-off of a create or attach
// request to the session runtime.
#include "common/error.h"
#include "protocol/messages.h"
#include "server/transport/byte_stream.h"
#include "server/transport/connection_policy.h"
#include "server/transport/quic_handle.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace zephrane::server {

inline constexpr const char* SERVER_NAME = "zephrane-server";
using protocol::PROTOCOL_VERSION;

// How long a client waits for the failure AuthResult after PAM refused its password.
inline constexpr std::chrono::seconds AUTH_FAILURE_DELAY{3};

// "session-" followed by this process's id: the label HelloAck carries.
std::string session_label();

// Runs the connection to its end. Success: the client left during session control, a decode
// error ended it quietly, or the session ran. An error carries the message the caller logs
// ("connection closed before Hello", "authentication failed", ...). Without policy.auth the
// PAM exchange is skipped. The stream is closed when this returns.
asio::awaitable<std::expected<void, Error>> handle_session(std::unique_ptr<ByteStream> stream,
                                                           ConnectionPolicy policy,
                                                           QuicConnectionPtr quic);

}  // namespace zephrane::server
