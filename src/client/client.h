#pragma once
// The conversation a client holds with the server before a session: greeting, optional
// password authentication, listing and closing sessions. Built on Connection; the session
// commands (create, attach, ...) build on the same Client.
#include "client/connection.h"
#include "common/error.h"
#include "protocol/messages.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::client {

inline constexpr const char* DEFAULT_CLIENT_NAME = "zephrane-client";

class Client {
public:
    explicit Client(Connection connection) : connection_(std::move(connection)) {}

    static std::expected<Client, Error> connect(const Target& target);

    // Sends Hello and returns the server's HelloAck. When auth_required is set, the server's
    // AuthRequest follows: call authenticate() next.
    std::expected<protocol::HelloAck, Error> hello(std::string client_name = DEFAULT_CLIENT_NAME,
                                                   std::uint32_t protocol_version = protocol::PROTOCOL_VERSION);

    // Waits for the AuthRequest, answers it and returns the AuthResult. A refused password is
    // an error whose message is the server's ("authentication failed").
    std::expected<protocol::AuthResult, Error> authenticate(const std::string& username, const std::string& password);

    // The sessions this client may see.
    std::expected<std::vector<protocol::SessionInfo>, Error> list_sessions();

    // Asks the server to close a session; returns the SessionEnd reason ("closed <id>", or
    // "not authorized to close this session").
    std::expected<std::string, Error> close_session(const std::string& session_id);

    // The next message, which must be of type T; anything else (or the end of the stream)
    // is an error naming what came instead.
    template <typename T>
    std::expected<T, Error> expect(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    Connection& connection() { return connection_; }

private:
    Connection connection_;
};

// The name of a message's kind, "end of stream" for nullopt.
std::string describe(const std::optional<protocol::Message>& message);

template <typename T>
std::expected<T, Error> Client::expect(std::optional<std::chrono::milliseconds> timeout) {
    auto next = connection_.receive(timeout);
    if (!next) {
        return std::unexpected(next.error());
    }
    if (*next) {
        if (auto* wanted = std::get_if<T>(&**next)) {
            return std::move(*wanted);
        }
    }
    return std::unexpected(Error("unexpected reply from server: " + describe(*next)));
}

}  // namespace zephrane::client
