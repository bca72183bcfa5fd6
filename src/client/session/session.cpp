/*
 * Starts, follows and ends a session over a Client's connection. create_session and attach_session
 * send their request and wait for SessionReady. next_message_where turns receive into a search
 * bound by one deadline that skips unwanted messages and fails on the end of the session or of the
 * stream; next_media, next_video_frame and the clipboard filter build on it. detach_session and
 * close_current_session send their message and then drain until the server closes. Waits that run
 * out produce errors that is_wait_timeout recognises by TIMED_OUT_PREFIX.
 */
#include "client/session/session.h"

#include <variant>

namespace zephrane::client {
namespace {

using Clock = std::chrono::steady_clock;

// Every wait time-out message made here starts with this text, and is_wait_timeout tests for it.
const std::string TIMED_OUT_PREFIX = "timed out waiting for ";

std::expected<protocol::SessionReady, Error> await_ready(Client& client,
                                                         std::optional<std::chrono::milliseconds> timeout) {
    // Only the first message counts. Anything but SessionReady or SessionEnd, the end of the
    // stream included, is an error that names what came.
    auto reply = client.connection().receive(timeout);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (*reply) {
        if (auto* ready = std::get_if<protocol::SessionReady>(&**reply)) {
            return std::move(*ready);
        }
        if (auto* end = std::get_if<protocol::SessionEnd>(&**reply)) {
            return std::unexpected(Error("the server refused the session: " + end->reason));
        }
    }
    return std::unexpected(Error("expected SessionReady, got " + describe(*reply)));
}

template <typename Request>
std::expected<protocol::SessionReady, Error> start(Client& client, Request request,
                                                   std::optional<std::chrono::milliseconds> timeout) {
    if (auto sent = client.connection().send(std::move(request)); !sent) {
        return std::unexpected(sent.error());
    }
    return await_ready(client, timeout);
}

// Reads (and drops) whatever the server still sends until it closes the connection.
std::expected<void, Error> drain_until_closed(Client& client, std::chrono::milliseconds timeout) {
    // Casting to whole milliseconds truncates, so less than one millisecond left counts as none
    // and ends the drain with an error.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::unexpected(Error("the server did not end the connection"));
        }
        auto next = client.connection().receive(left);
        // A receive time-out or failure is passed on as it is; only the end of the stream is
        // success.
        if (!next) {
            return std::unexpected(next.error());
        }
        if (!*next) {
            // For a command, close also waits for it to exit.
            client.connection().close();
            return {};
        }
    }
}

// The time left until the deadline; nothing without one, an error once it has passed.
std::expected<std::optional<std::chrono::milliseconds>, Error> time_left(
    const std::optional<Clock::time_point>& deadline, const char* waiting_for) {
    if (!deadline) {
        return std::nullopt;
    }
    // Rounding up keeps a part millisecond as a wait: 0.4 ms left becomes 1 ms, not an immediate
    // time-out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) {
        return std::unexpected(Error(TIMED_OUT_PREFIX + waiting_for));
    }
    return left;
}

}  // namespace

std::expected<protocol::SessionReady, Error> create_session(Client& client, protocol::SessionCreate request,
                                                            std::optional<std::chrono::milliseconds> timeout) {
    return start(client, std::move(request), timeout);
}

std::expected<protocol::SessionReady, Error> attach_session(Client& client, protocol::SessionAttach request,
                                                            std::optional<std::chrono::milliseconds> timeout) {
    return start(client, std::move(request), timeout);
}

std::expected<protocol::Message, Error> next_message_where(
    Client& client, const std::function<bool(const protocol::Message&)>& wanted, const std::string& what,
    std::optional<std::chrono::milliseconds> timeout) {
    // The deadline is fixed once, so skipped messages use up the same budget: with 500 ms and 300
    // ms spent on other messages, the next receive gets about 200 ms.
    const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    const std::string timed_out = TIMED_OUT_PREFIX + what;
    for (;;) {
        auto left = time_left(deadline, what.c_str());
        if (!left) {
            return std::unexpected(left.error());
        }
        auto next = client.connection().receive(*left);
        // The receive's own time-out is ours.
        if (!next && deadline && is_receive_timeout(next.error())) {
            return std::unexpected(Error(timed_out));
        }
        if (!next) {
            return std::unexpected(next.error());
        }
        if (!*next) {
            return std::unexpected(Error("the server ended the connection"));
        }
        // The filter runs before the SessionEnd check, so a predicate that accepts SessionEnd gets
        // it instead of an error.
        if (wanted(**next)) {
            return std::move(**next);
        }
        if (auto* end = std::get_if<protocol::SessionEnd>(&**next)) {
            return std::unexpected(Error("session ended: " + end->reason));
        }
    }
}

bool is_wait_timeout(const Error& error) {
    // An error with a cause is never a wait time-out, even when its message starts with the
    // prefix.
    return !error.cause() && error.message().starts_with(TIMED_OUT_PREFIX);
}

std::expected<Media, Error> next_media(Client& client, std::optional<std::chrono::milliseconds> timeout) {
    auto next = next_message_where(
        client,
        [](const protocol::Message& m) {
            return std::holds_alternative<protocol::VideoFrame>(m) || std::holds_alternative<protocol::AudioChunk>(m);
        },
        "a video frame or sound", timeout);
    if (!next) {
        return std::unexpected(next.error());
    }
    if (auto* frame = std::get_if<protocol::VideoFrame>(&*next)) {
        return Media(std::move(*frame));
    }
    return Media(std::get<protocol::AudioChunk>(std::move(*next)));
}

std::expected<protocol::VideoFrame, Error> next_video_frame(Client& client,
                                                            std::optional<std::chrono::milliseconds> timeout) {
    auto next = next_message_where(
        client, [](const protocol::Message& m) { return std::holds_alternative<protocol::VideoFrame>(m); },
        "a video frame", timeout);
    if (!next) {
        return std::unexpected(next.error());
    }
    return std::get<protocol::VideoFrame>(std::move(*next));
}

std::expected<void, Error> detach_session(Client& client, std::chrono::milliseconds timeout) {
    // drain_until_closed then drops whatever arrives until the server closes.
    if (auto sent = client.connection().send(protocol::SessionEnd{"client detached"}); !sent) {
        return std::unexpected(sent.error());
    }
    return drain_until_closed(client, timeout);
}

std::expected<void, Error> close_current_session(Client& client, std::chrono::milliseconds timeout) {
    // Sent with an empty string, then drained like detach_session.
    if (auto sent = client.connection().send(protocol::SessionClose{""}); !sent) {
        return std::unexpected(sent.error());
    }
    return drain_until_closed(client, timeout);
}

}  // namespace zephrane::client
