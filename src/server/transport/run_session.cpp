#include "server/transport/run_session.h"

#include "server/transport/session_acceptance.h"

namespace zephrane::server {

asio::awaitable<std::expected<void, Error>> run_session(FramedTransport transport, SessionRequest request,
                                                        std::optional<std::string> caller, QuicConnectionPtr quic) {
    (void)quic;
    auto accepted = co_await accept_session_request(transport, std::move(request), caller);
    if (!accepted) {
        co_return std::unexpected(accepted.error());
    }
    if (!*accepted) {
        co_return std::expected<void, Error>{};
    }
    // The session loop (compositor start, capture, workers) plugs in here.
    co_return std::unexpected(Error("session runtime not available yet"));
}

}  // namespace zephrane::server
