#include "server/transport/handshake.h"

#include "common/blocking.h"
#include "common/log.h"
#include "common/log_text.h"
#include "framing/framed_transport.h"
#include "server/auth/pam_auth.h"
#include "server/registry/registry.h"
#include "server/session/session_sound.h"
#include "server/transport/connection_policy.h"
#include "server/transport/handshake_watchdog.h"
#include "server/transport/run_session.h"
#include "server/transport/session_request.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <strings.h>
#include <unistd.h>

#include <optional>
#include <variant>

namespace zephrane::server {
namespace {

using protocol::Message;

auto transport_log() { return logger("zephrane_server::transport"); }

// The pool PAM checks run on, apart from the short jobs of blocking_pool(): a wrong password
// holds its thread for PAM's own fail delay (seconds), and such delays must never queue up
// in front of another client's login. One thread per connection a listener admits; never
// destroyed, like blocking_pool().
asio::thread_pool& pam_pool() {
    static auto* pool = new asio::thread_pool(MAX_SESSIONS);
    return *pool;
}

template <typename T>
T* message_as(std::optional<Message>& message) {
    return std::get_if<T>(&*message);
}

std::string got(std::string_view expected, const Message& message) {
    return "expected " + std::string(expected) + ", got " + std::string(message.variant_name());
}

Error write_failure(std::string what, const protocol::CodecError& error) {
    return Error("failed to send " + what, error.to_error());
}

// Overwrites a secret held in a string (including a short string's inline buffer, which a
// move leaves behind) before it is released.
void wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.capacity());
    secret.clear();
}

struct Secret {
    // A copy rather than a move: moving a short string leaves its bytes behind in the source.
    explicit Secret(std::string_view value) : text(value) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(text); }
    std::string text;
};

// Phase 1: Hello in, HelloAck out. False when the client left without a word.
asio::awaitable<std::expected<bool, Error>> greet(framing::FramedTransport& transport, bool auth) {
    auto log = transport_log();
    auto first = co_await transport.read();
    if (!first) {
        co_return std::unexpected(Error("failed to decode Hello", first.error().to_error()));
    }
    if (!*first) {
        // A connect-and-leave (a port probe, a health check) is not an error.
        log->info("Client disconnected before Hello");
        co_return false;
    }
    const auto* hello = message_as<protocol::Hello>(*first);
    if (hello == nullptr) {
        co_return std::unexpected(Error(got("Hello", **first)));
    }
    log->info("Client hello: {} (protocol v{})", printable(hello->client_name), hello->protocol_version);
    const std::uint32_t client_version = hello->protocol_version;

    protocol::HelloAck ack{PROTOCOL_VERSION, SERVER_NAME, session_label(), auth};
    if (auto sent = co_await transport.write(std::move(ack)); !sent) {
        co_return std::unexpected(write_failure("HelloAck", sent.error()));
    }
    if (client_version != PROTOCOL_VERSION) {
        // A different version is tolerated: the client may still speak enough of ours.
        log->warn("Protocol version mismatch: client={}, server={}", client_version, PROTOCOL_VERSION);
    }
    co_return true;
}

// Phase 2: AuthRequest out, AuthResponse in, PAM, AuthResult out. The user name on success.
asio::awaitable<std::expected<std::string, Error>> authenticate(framing::FramedTransport& transport) {
    auto log = transport_log();
    protocol::AuthRequest request;
    request.methods.emplace_back("password");
    if (auto sent = co_await transport.write(std::move(request)); !sent) {
        co_return std::unexpected(write_failure("AuthRequest", sent.error()));
    }
    auto reply = co_await transport.read();
    if (!reply) {
        co_return std::unexpected(Error("failed to decode AuthResponse", reply.error().to_error()));
    }
    if (!*reply) {
        co_return std::unexpected(Error("connection closed before AuthResponse"));
    }
    auto* response = message_as<protocol::AuthResponse>(*reply);
    if (response == nullptr) {
        co_return std::unexpected(Error(got("AuthResponse", **reply)));
    }

    std::string username = response->username;
    // One heap copy of the password, shared (not copied) by the job and wiped when the last
    // owner lets go, whether or not the job ran.
    auto password = std::make_shared<Secret>(response->credential);
    wipe(response->credential);
    // The job and its task are named: g++ 12 destroys temporaries created inside a co_await
    // expression twice.
    // PAM runs on a pool of its own (see pam_pool), and the wait for it is bounded: a PAM
    // stack that hangs costs this connection, never the server.
    auto check = [username, password]() { return pam_authenticate_user(username, password->text); };
    auto checking = run_with_time_limit(pam_pool(), std::move(check), HANDSHAKE_TIME_LIMIT);
    auto verdict = co_await std::move(checking);
    password.reset();
    if (!verdict) {
        co_return std::unexpected(Error("authentication check did not finish"));
    }
    if (!*verdict) {
        co_return std::unexpected(verdict->error());  // PAM could not run
    }
    if (!**verdict) {
        // Slows down password guessing on this connection only (an asynchronous timer).
        asio::steady_timer pause(co_await asio::this_coro::executor, AUTH_FAILURE_DELAY);
        std::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // Replies are built before the co_await: g++ 12 destroys a temporary created inside a
        // co_await expression twice (a double free).
        protocol::Message reply = protocol::AuthResult{false, "authentication failed"};
        if (auto sent = co_await transport.write(std::move(reply)); !sent) {
            co_return std::unexpected(sent.error().to_error());
        }
        co_return std::unexpected(Error("authentication failed"));
    }
    if (username.find('\n') != std::string::npos) {
        // The name would break the line-based registry record it is stored in.
        co_return std::unexpected(Error("rejected authenticated username containing a newline"));
    }
    protocol::Message result = protocol::AuthResult{true, "authenticated"};
    if (auto sent = co_await transport.write(std::move(result)); !sent) {
        co_return std::unexpected(write_failure("AuthResult", sent.error()));
    }
    log->info("Client authenticated");
    co_return username;
}

protocol::SessionInfo session_info(const registry::SessionRecord& record, std::uint64_t now) {
    return protocol::SessionInfo{
        .session_id = record.session_id,
        .mode = record.mode,
        .width = record.width,
        .height = record.height,
        .age_secs = now >= record.created_at_unix ? now - record.created_at_unix : 0,
        .attached = false,
    };
}

// The caller's live sessions. Reading the registry touches files and processes: it runs on
// the blocking pool, never on a network thread.
std::vector<protocol::SessionInfo> visible_sessions(const std::optional<std::string>& caller) {
    std::vector<protocol::SessionInfo> visible;
    const std::uint64_t now = registry::now_unix();
    for (const auto& record : registry::list_alive()) {
        if (owned_by_caller(record.owner, caller)) {
            visible.push_back(session_info(record, now));
        }
    }
    return visible;
}

asio::awaitable<std::expected<void, Error>> answer_list(framing::FramedTransport& transport,
                                                        const std::optional<std::string>& caller) {
    auto listing = run_blocking([caller] { return visible_sessions(caller); });
    auto visible = co_await std::move(listing);
    if (!visible) {
        co_return std::unexpected(visible.error());
    }
    transport_log()->info("Listing {} live session(s)", visible->size());
    protocol::Message reply = protocol::SessionListResult{std::move(*visible)};
    if (auto sent = co_await transport.write(std::move(reply)); !sent) {
        co_return std::unexpected(write_failure("SessionListResult", sent.error()));
    }
    co_return std::expected<void, Error>{};
}

// Closes the session unless another user owns it; false when refused. Runs on the blocking
// pool (registry files, signals).
bool close_if_owned(const std::string& id, const std::optional<std::string>& caller) {
    auto log = transport_log();
    auto record = registry::read(id);
    if (record && !owned_by_caller(record->owner, caller)) {
        log->warn("refusing SessionClose for {}: not owned by the authenticated caller", printable(id));
        return false;
    }
    log->info("Client requested close of session {}", printable(id));
    if (record) {
        // The session's sink goes with it.
        release_session_sound(record->owner, record->runtime_dir, record->session_id);
    }
    registry::close(id);
    return true;
}

asio::awaitable<std::expected<void, Error>> answer_close(framing::FramedTransport& transport, const std::string& id,
                                                         const std::optional<std::string>& caller) {
    auto closing = run_blocking([id, caller] { return close_if_owned(id, caller); });
    auto closed = co_await std::move(closing);
    if (!closed) {
        co_return std::unexpected(closed.error());
    }
    // A send failure is left for the next read to notice.
    protocol::Message reply = *closed ? protocol::SessionEnd{"closed " + id}
                                      : protocol::SessionEnd{"not authorized to close this session"};
    (void)co_await transport.write(std::move(reply));
    co_return std::expected<void, Error>{};
}

// Phase 3: list and close until a create or attach request (returned), or the client leaves
// (nullopt).
asio::awaitable<std::expected<std::optional<SessionRequest>, Error>> control(
    framing::FramedTransport& transport, const std::optional<std::string>& caller) {
    auto log = transport_log();
    (void)registry::ensure_dir();  // a failure shows up later, where it matters
    for (;;) {
        auto next = co_await transport.read();
        if (!next) {
            log->warn("control decode error: {}", printable(next.error().to_string()));
            co_return std::nullopt;
        }
        if (!*next) {
            log->info("Client disconnected before selecting a session");
            co_return std::nullopt;
        }
        Message& message = **next;
        if (std::holds_alternative<protocol::SessionList>(message)) {
            if (auto listed = co_await answer_list(transport, caller); !listed) {
                co_return std::unexpected(listed.error());
            }
        } else if (const auto* close = std::get_if<protocol::SessionClose>(&message)) {
            if (auto closed = co_await answer_close(transport, close->session_id, caller); !closed) {
                co_return std::unexpected(closed.error());
            }
        } else if (auto* create = std::get_if<protocol::SessionCreate>(&message)) {
            co_return SessionRequest{std::move(*create)};
        } else if (auto* attach = std::get_if<protocol::SessionAttach>(&message)) {
            co_return SessionRequest{std::move(*attach)};
        } else {
            co_return std::unexpected(Error(got("a session control message", message)));
        }
    }
}

// Phases 1 and 2 under the handshake time limit, when there is one. False when the client
// left before Hello.
asio::awaitable<std::expected<bool, Error>> handshake(framing::FramedTransport& transport, bool auth,
                                                     std::optional<std::string>& caller,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::optional<HandshakeWatchdog> watchdog;
    if (deadline) {
        watchdog.emplace(transport.get_executor(), *deadline, [&transport] { transport.close(); });
    }
    auto timed_out = [&] { return watchdog && watchdog->expired(); };
    auto greeted = co_await greet(transport, auth);
    if (timed_out()) {
        co_return std::unexpected(Error(handshake_timeout_text()));
    }
    if (!greeted || !*greeted) {
        co_return greeted;
    }
    if (auth) {
        auto user = co_await authenticate(transport);
        if (timed_out()) {
            co_return std::unexpected(Error(handshake_timeout_text()));
        }
        if (!user) {
            co_return std::unexpected(user.error());
        }
        caller = std::move(*user);
    }
    co_return true;
}

asio::awaitable<std::expected<void, Error>> converse(framing::FramedTransport& transport, bool auth,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline,
                                                     std::optional<SessionRequest>& request,
                                                     std::optional<std::string>& caller) {
    auto shaken = co_await handshake(transport, auth, caller, deadline);
    if (!shaken) {
        co_return std::unexpected(shaken.error());
    }
    if (!*shaken) {
        co_return std::expected<void, Error>{};
    }
    auto chosen = co_await control(transport, caller);
    if (!chosen) {
        co_return std::unexpected(chosen.error());
    }
    request = std::move(*chosen);
    co_return std::expected<void, Error>{};
}

}  // namespace

std::string session_label() { return "session-" + std::to_string(::getpid()); }

std::string handshake_timeout_text() {
    return "handshake timed out after " + std::to_string(HANDSHAKE_TIME_LIMIT.count()) + " s";
}

asio::awaitable<std::expected<void, Error>> handle_session(
    std::unique_ptr<framing::ByteStream> stream, ConnectionPolicy policy, quic::QuicConnectionPtr quic,
    std::optional<std::chrono::steady_clock::time_point> handshake_deadline) {
    framing::FramedTransport transport(std::move(stream));
    std::optional<SessionRequest> request;
    std::optional<std::string> caller;
    auto result = co_await converse(transport, policy.auth, handshake_deadline, request, caller);
    if (!result || !request) {
        transport.close();
        co_return result;
    }
    // The runtime owns the transport from here on; it closes when the session ends.
    co_return co_await run_session(std::move(transport), std::move(*request), std::move(caller), policy.compositors,
                                   std::move(quic));
}

}  // namespace zephrane::server
