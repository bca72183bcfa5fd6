/*
 * Runs one connection's session. accept_session_request vets the request, the accepted request is
 * turned into SessionSettings, and run_session_runtime then takes over the transport and the QUIC
 * handle.
 */
#include "server/transport/run_session.h"

#include "server/session/session_runtime.h"
#include "server/session/session_settings.h"
#include "server/transport/session_acceptance.h"

namespace zephrane::server {

asio::awaitable<std::expected<void, Error>> run_session(framing::FramedTransport transport, SessionRequest request,
                                                        std::optional<std::string> caller,
                                                        compositor::CompositorPrograms compositors,
                                                        quic::QuicConnectionPtr quic) {
    auto accepted = co_await accept_session_request(transport, std::move(request), caller);
    if (!accepted) {
        co_return std::unexpected(accepted.error());
    }
    // nullopt means an attach was refused and its SessionEnd was already sent, so the connection
    // ends with success rather than an error.
    if (!*accepted) {
        co_return std::expected<void, Error>{};
    }
    // The accepted request fixes the session's settings; the runtime takes it from there.
    const SessionRequest& checked = (*accepted)->request;
    // accept_attach sets the record on every attach it accepts, so the record is dereferenced
    // directly here. A create builds its settings from the caller and the compositors instead.
    SessionSettings settings = checked.as_create() != nullptr
                                   ? settings_for_create(*checked.as_create(), caller, compositors)
                                   : settings_for_attach(*checked.as_attach(), *(*accepted)->record);
    co_return co_await run_session_runtime(std::move(transport), std::move(settings), std::move(quic));
}

}  // namespace zephrane::server
