/*
 * Decides whether a session request may go on. accept_session_request branches on the request's
 * variant. A Create has its empty optional texts cleared and its command strings validated, with
 * no I/O. An Attach has its live registry record looked up off the network thread and its
 * ownership checked, and only then are its encoder strings validated. A refusal is written to the
 * client as a SessionEnd and returns nullopt, while a failed validation returns an error and sends
 * nothing.
 */
#include "server/transport/session_acceptance.h"

#include "common/blocking.h"
#include "common/log.h"
#include "common/log_text.h"
#include "compositor/backend/compositor_error.h"
#include "compositor/backend/validate.h"

namespace zephrane::server {
namespace {

auto transport_log() { return logger("zephrane_server::transport"); }

// Turns "" into absent so every later step sees one form; for example, desktop_shell = "" becomes
// nullopt.
void drop_if_empty(std::optional<std::string>& text) {
    if (text && text->empty()) {
        text.reset();
    }
}

// "rejected <what>: failed to start compositor: <validation text>" when the string may not
// be used.
std::expected<void, Error> check_string(std::string_view what, const std::string& text) {
    // validate_shell_command decides whether the string may be used. A failure is wrapped as a
    // CompositorError launch error, so its wording follows the "rejected <what>: " prefix.
    auto valid = compositor::validate_shell_command(text);
    if (!valid) {
        return std::unexpected(
            Error("rejected " + std::string(what) + ": " + compositor::CompositorError::launch(valid.error()).to_string()));
    }
    return {};
}

// The preset is checked before the extra params. The first failure is returned and nothing after
// it is checked.
std::expected<void, Error> check_encoder_strings(const std::optional<std::string>& preset,
                                                 const std::optional<std::string>& extra_params) {
    if (preset && !preset->empty()) {
        if (auto ok = check_string("encoder_preset", *preset); !ok) {
            return ok;
        }
    }
    if (extra_params && !extra_params->empty()) {
        if (auto ok = check_string("encoder_extra_params", *extra_params); !ok) {
            return ok;
        }
    }
    return {};
}

asio::awaitable<std::expected<std::optional<AcceptedRequest>, Error>> accept_create(protocol::SessionCreate create) {
    // Logged before drop_if_empty runs, so the line shows desktop_shell as the client sent it.
    transport_log()->info("Create session: {}x{} mode={} audio={} quality={} desktop_shell={}", create.width,
                          create.height, printable(protocol::debug_string(create.mode)), create.audio,
                          create.quality, debug_optional_text(create.desktop_shell));
    drop_if_empty(create.desktop_shell);
    drop_if_empty(create.encoder_preset);
    drop_if_empty(create.encoder_extra_params);
    if (auto ok = check_create_strings(create); !ok) {
        co_return std::unexpected(ok.error());
    }
    co_return AcceptedRequest{SessionRequest{std::move(create)}, std::nullopt};
}

asio::awaitable<std::expected<std::optional<AcceptedRequest>, Error>> accept_attach(
    framing::FramedTransport& transport, protocol::SessionAttach attach, const std::optional<std::string>& caller) {
    auto log = transport_log();
    const std::string& id = attach.session_id;
    // Registry files and process checks stay off the network threads.
    auto reading = run_blocking([id]() -> std::optional<registry::SessionRecord> {
        auto found = registry::read(id);
        return found && registry::is_live(*found) ? found : std::nullopt;
    });
    auto read = co_await std::move(reading);
    // A failure of the blocking task itself ends the request with that error, not with a
    // SessionEnd.
    if (!read) {
        co_return std::unexpected(read.error());
    }
    auto record = std::move(*read);
    if (!record) {
        log->warn("attach to unknown/dead session {}", printable(id));
        // A reply that cannot be sent changes nothing: the request is refused either way.
        // Replies are built before the co_await: g++ 12 destroys a temporary created inside a
        // co_await expression twice (a double free).
        protocol::Message reply = protocol::SessionEnd{"no such session: " + id};
        (void)co_await transport.write(std::move(reply));
        co_return std::nullopt;
    }
    // Checked only after the lookup, so an unknown or dead id gets "no such session" whoever the
    // caller is.
    if (!owned_by_caller(record->owner, caller)) {
        log->warn("refusing SessionAttach for {}: not owned by the authenticated caller", printable(id));
        protocol::Message reply = protocol::SessionEnd{"not authorized to attach to this session"};
        (void)co_await transport.write(std::move(reply));
        co_return std::nullopt;
    }
    log->info("Attaching to session {} ({})", record->session_id, printable(record->wayland_display));
    drop_if_empty(attach.encoder_preset);
    drop_if_empty(attach.encoder_extra_params);
    // Encoder strings are validated only for an attach that passed both the lookup and the
    // ownership rule.
    if (auto ok = check_attach_strings(attach); !ok) {
        co_return std::unexpected(ok.error());
    }
    co_return AcceptedRequest{SessionRequest{std::move(attach)}, std::move(record)};
}

}  // namespace

// The emptiness tests make callers that skip drop_if_empty treat "" as absent too. The order is
// desktop_shell, the app command, each app arg in turn, then the encoder strings; the first
// failure is returned.
std::expected<void, Error> check_create_strings(const protocol::SessionCreate& create) {
    if (create.desktop_shell && !create.desktop_shell->empty()) {
        if (auto ok = check_string("desktop_shell", *create.desktop_shell); !ok) {
            return ok;
        }
    }
    if (const auto* app = create.mode.as_app()) {
        if (auto ok = check_string("app command", app->command); !ok) {
            return ok;
        }
        for (const auto& arg : app->args) {
            if (auto ok = check_string("app arg", arg); !ok) {
                return ok;
            }
        }
    }
    return check_encoder_strings(create.encoder_preset, create.encoder_extra_params);
}

std::expected<void, Error> check_attach_strings(const protocol::SessionAttach& attach) {
    return check_encoder_strings(attach.encoder_preset, attach.encoder_extra_params);
}

asio::awaitable<std::expected<std::optional<AcceptedRequest>, Error>> accept_session_request(
    framing::FramedTransport& transport, SessionRequest request, const std::optional<std::string>& caller) {
    if (auto* create = request.as_create()) {
        co_return co_await accept_create(std::move(*create));
    }
    // The variant holds exactly one of its two alternatives, so when it is not a Create,
    // as_attach() is non-null.
    co_return co_await accept_attach(transport, std::move(*request.as_attach()), caller);
}

}  // namespace zephrane::server
