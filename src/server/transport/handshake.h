#pragma once
// What every client connection runs first, whatever carries it: greeting, optional PAM
// authentication, session control (list, close), then the hand-off of a create or attach
// request to the session runtime.
#include "common/error.h"
#include "framing/byte_stream.h"
#include "protocol/messages.h"
#include "quic/quic_handle.h"
#include "server/transport/connection_policy.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zephrane::server {

inline constexpr const char* SERVER_NAME = "zephrane-server";
using protocol::PROTOCOL_VERSION;

// How long a client waits for the failure AuthResult after PAM refused its password.
inline constexpr std::chrono::seconds AUTH_FAILURE_DELAY{3};

// The time a network connection has from its accept to the end of the handshake phase (TLS
// handshake, Hello and, with --auth, the whole authentication).
inline constexpr std::chrono::seconds HANDSHAKE_TIME_LIMIT{10};

// "session-" followed by this process's id: the label HelloAck carries.
std::string session_label();

// Runs the connection to its end. Success: the client left before Hello or during session
// control, a decode error ended it quietly, or the session ran. An error carries the message
// the caller logs ("failed to decode Hello", "authentication failed", "handshake timed out
// after 10 s", ...). Without policy.auth the PAM exchange is skipped. With a deadline, Hello
// and authentication must be over by then, or the connection is closed. The stream is
// closed when this returns.
asio::awaitable<std::expected<void, Error>> handle_session(
    std::unique_ptr<framing::ByteStream> stream, ConnectionPolicy policy, quic::QuicConnectionPtr quic,
    std::optional<std::chrono::steady_clock::time_point> handshake_deadline = std::nullopt);

// "handshake timed out after 10 s": why a connection whose handshake ran out of time ended.
std::string handshake_timeout_text();

}  // namespace zephrane::server
