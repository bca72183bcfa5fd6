#pragma once
// The checks a session request passes before the session runtime starts or attaches to a
// compositor: for Create the request log line and the command-string checks; for Attach the
// registry lookup, the ownership rule (with their SessionEnd replies) and the encoder-string
// checks. They run at the start of run_session.
#include "common/error.h"
#include "framing/framed_transport.h"
#include "server/registry/registry.h"
#include "server/transport/session_request.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace zephrane::server {

struct AcceptedRequest {
    // The request with its empty optional texts (desktop_shell, encoder_preset,
    // encoder_extra_params) turned into absent ones.
    SessionRequest request;
    // For an attach: the live registry record of the requested session.
    std::optional<registry::SessionRecord> record;
};

// A value: the request may go on. nullopt: an attach was refused and the client has been sent
// its SessionEnd ("no such session: <id>" or "not authorized to attach to this session");
// the runtime then ends with success. An error: a string check failed ("rejected app command:
// failed to start compositor: ..."); nothing was sent and the connection ends with it.
asio::awaitable<std::expected<std::optional<AcceptedRequest>, Error>> accept_session_request(
    framing::FramedTransport& transport, SessionRequest request, const std::optional<std::string>& caller);

// The string checks of a Create request alone (no I/O), in their fixed order; empty optional
// texts count as absent. Exposed for unit tests.
std::expected<void, Error> check_create_strings(const protocol::SessionCreate& create);
// The encoder-string checks of an Attach request alone.
std::expected<void, Error> check_attach_strings(const protocol::SessionAttach& attach);

}  // namespace zephrane::server
