/*
 * Implements Client's request-and-reply steps. Each method sends one protocol message through the
 * Connection, then calls expect<T>() to take the next incoming message and accept it only if it
 * has the awaited type. A failed send or an unexpected reply comes back as std::unexpected with
 * the same Error type, so callers check a single result.
 */
#include "client/client.h"

namespace zephrane::client {

std::string describe(const std::optional<protocol::Message>& message) {
    if (!message) {
        return "end of stream";
    }
    // SessionEnd is the one kind shown with its reason text; every other kind gives only its
    // variant name.
    if (const auto* end = std::get_if<protocol::SessionEnd>(&*message)) {
        return "SessionEnd (" + end->reason + ")";
    }
    return std::string(message->variant_name());
}

std::expected<Client, Error> Client::connect(const Target& target) {
    auto connection = Connection::open(target);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    return Client(std::move(*connection));
}

std::expected<protocol::HelloAck, Error> Client::hello(std::string client_name, std::uint32_t protocol_version) {
    if (auto sent = connection_.send(protocol::Hello{protocol_version, std::move(client_name)}); !sent) {
        return std::unexpected(sent.error());
    }
    return expect<protocol::HelloAck>();
}

std::expected<protocol::AuthResult, Error> Client::authenticate(const std::string& username,
                                                                const std::string& password) {
    // The server's AuthRequest must arrive first; any other message fails the call before the
    // password is sent.
    auto request = expect<protocol::AuthRequest>();
    if (!request) {
        return std::unexpected(request.error());
    }
    if (auto sent = connection_.send(protocol::AuthResponse{username, password}); !sent) {
        return std::unexpected(sent.error());
    }
    auto result = expect<protocol::AuthResult>();
    // An AuthResult that arrives with success false is turned into an error carrying the server's
    // message, so callers need only check the expected value.
    if (result && !result->success) {
        return std::unexpected(Error(result->message));
    }
    return result;
}

std::expected<std::vector<protocol::SessionInfo>, Error> Client::list_sessions() {
    if (auto sent = connection_.send(protocol::SessionList{}); !sent) {
        return std::unexpected(sent.error());
    }
    auto result = expect<protocol::SessionListResult>();
    if (!result) {
        return std::unexpected(result.error());
    }
    return std::move(result->sessions);
}

std::expected<std::string, Error> Client::close_session(const std::string& session_id) {
    if (auto sent = connection_.send(protocol::SessionClose{session_id}); !sent) {
        return std::unexpected(sent.error());
    }
    auto end = expect<protocol::SessionEnd>();
    if (!end) {
        return std::unexpected(end.error());
    }
    return std::move(end->reason);
}

}  // namespace zephrane::client
