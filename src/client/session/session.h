#pragma once
// Holding a session from the client side: create or attach, then take the server's video
// frames, and leave by detaching or closing.
#include "client/client.h"
#include "common/error.h"
#include "protocol/messages.h"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace zephrane::client {

// Sends the request and waits for SessionReady. A SessionEnd in its place (an attach the
// server refused) is an error carrying the server's reason.
std::expected<protocol::SessionReady, Error> create_session(
    Client& client, protocol::SessionCreate request,
    std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60));
std::expected<protocol::SessionReady, Error> attach_session(
    Client& client, protocol::SessionAttach request,
    std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60));

// The next message that `wanted` accepts, passing over the others. The end of the session
// (SessionEnd, or the end of the stream) is an error naming it; running out of time is the
// error "timed out waiting for " + `what`.
std::expected<protocol::Message, Error> next_message_where(
    Client& client, const std::function<bool(const protocol::Message&)>& wanted, const std::string& what,
    std::optional<std::chrono::milliseconds> timeout);

// Whether the error is a wait of next_message_where (or of the functions below) running out
// of time, as opposed to the session or the connection ending.
bool is_wait_timeout(const Error& error);

// The next VideoFrame or AudioChunk, passing over any other message (Pong, CursorUpdate,
// ...), as next_message_where does.
using Media = std::variant<protocol::VideoFrame, protocol::AudioChunk>;
std::expected<Media, Error> next_media(Client& client,
                                       std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(20));

// The next VideoFrame, passing over everything else (sound too) as next_message_where does.
std::expected<protocol::VideoFrame, Error> next_video_frame(
    Client& client, std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(20));

// Leaves the session running on the server (SessionEnd), or closes it (SessionClose for the
// current session). Then waits until the server has closed the connection, so that the
// server has finished with the session when these return.
std::expected<void, Error> detach_session(Client& client, std::chrono::milliseconds timeout = std::chrono::seconds(20));
std::expected<void, Error> close_current_session(Client& client,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace zephrane::client
