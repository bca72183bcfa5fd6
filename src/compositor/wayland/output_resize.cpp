/*
 * Resizes the compositor's output through wlr-output-management on a Wayland connection of its
 * own. connect opens a client whose registry listener binds the output manager; the manager
 * listener then keeps the first announced head for configuring and stores each done serial, while
 * the head listener keeps every mode proxy. resize builds a configuration from the stored serial,
 * enables that head with a custom mode, applies it and roundtrips until the configuration listener
 * writes a verdict or the deadline passes. Every listener gets the same ResizeState as user data,
 * so all events meet in one place, and resize cannot work until a serial has arrived.
 */
#include "compositor/wayland/output_resize.h"

#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "compositor/wayland/connection.h"
#include "compositor/wayland/wl_proxy.h"
#include "protocols/wlr-output-management-unstable-v1-client-protocol.h"

namespace zephrane::compositor {
namespace {

using Clock = std::chrono::steady_clock;
// The deadline is only checked between roundtrips, so a slow roundtrip can stretch the real wait
// past 2 seconds; the same holds for APPLY_TIME.
constexpr auto DISCOVERY_TIME = std::chrono::seconds(2);
constexpr auto APPLY_TIME = std::chrono::seconds(3);
// The refresh rate in millihertz: 60000 mHz is 60 Hz.
constexpr int32_t REFRESH_MHZ = 60000;

// The logger is created once, on the first call, and each later call returns a copy of it.
auto log() {
    static const auto logger = zephrane::logger("zephrane_compositor::output_resize");
    return logger;
}

// Pending is set before each apply and is still there if no verdict came before the deadline,
// which resize reports as a timeout.
enum class ApplyResult { Pending, Succeeded, Failed, Cancelled };

// The state every listener in this file shares through its user-data pointer; it lives inside the
// WaylandClient behind the resizer.
struct ResizeState {
    WlProxy<zwlr_output_manager_v1> manager;
    // The first head announced is the one we configure; the others, and every mode the
    // heads announce, are only kept so that their proxies are freed with the resizer.
    WlProxy<zwlr_output_head_v1> head;
    std::vector<WlProxy<zwlr_output_head_v1>> other_heads;
    std::vector<WlProxy<zwlr_output_mode_v1>> modes;
    // Empty until the manager's first done event; resize needs it to create a configuration and
    // fails with no_manager without it.
    std::optional<uint32_t> serial;
    ApplyResult result = ApplyResult::Pending;
};

// Head events other than mode carry nothing this code uses, but each listener slot still gets a
// function because libwayland calls the slot for every event received.
void ignore_string(void*, zwlr_output_head_v1*, const char*) {}
void ignore_int_pair(void*, zwlr_output_head_v1*, int32_t, int32_t) {}
void ignore_int(void*, zwlr_output_head_v1*, int32_t) {}
void ignore_head(void*, zwlr_output_head_v1*) {}
// Takes over the new mode proxy so that it is destroyed together with the resizer.
void on_head_mode(void* data, zwlr_output_head_v1*, zwlr_output_mode_v1* mode) {
    static_cast<ResizeState*>(data)->modes.emplace_back(mode);
}
void ignore_current_mode(void*, zwlr_output_head_v1*, zwlr_output_mode_v1*) {}
void ignore_scale(void*, zwlr_output_head_v1*, wl_fixed_t) {}
void ignore_adaptive_sync(void*, zwlr_output_head_v1*, uint32_t) {}

const zwlr_output_head_v1_listener HEAD_LISTENER{
    .name = ignore_string,
    .description = ignore_string,
    .physical_size = ignore_int_pair,
    .mode = on_head_mode,
    .enabled = ignore_int,
    .current_mode = ignore_current_mode,
    .position = ignore_int_pair,
    .transform = ignore_int,
    .scale = ignore_scale,
    .finished = ignore_head,
    .make = ignore_string,
    .model = ignore_string,
    .serial_number = ignore_string,
    .adaptive_sync = ignore_adaptive_sync,
};

// The head listener is attached before the head is stored, so its mode events reach the same
// state. With heads A then B announced, A is configured and B is only kept for freeing.
void on_manager_head(void* data, zwlr_output_manager_v1*, zwlr_output_head_v1* head) {
    auto& state = *static_cast<ResizeState*>(data);
    zwlr_output_head_v1_add_listener(head, &HEAD_LISTENER, &state);
    if (!state.head) {
        state.head.reset(head);
    } else {
        state.other_heads.emplace_back(head);
    }
}

// Each done overwrites the serial, so resize always uses the latest one the manager sent.
void on_manager_done(void* data, zwlr_output_manager_v1*, uint32_t serial) {
    static_cast<ResizeState*>(data)->serial = serial;
}

void on_manager_finished(void*, zwlr_output_manager_v1*) {}

const zwlr_output_manager_v1_listener MANAGER_LISTENER{
    .head = on_manager_head,
    .done = on_manager_done,
    .finished = on_manager_finished,
};

// The single writer of the verdict, shared by the three configuration callbacks.
void set_result(void* data, ApplyResult result) { static_cast<ResizeState*>(data)->result = result; }
void on_succeeded(void* data, zwlr_output_configuration_v1*) { set_result(data, ApplyResult::Succeeded); }
void on_failed(void* data, zwlr_output_configuration_v1*) { set_result(data, ApplyResult::Failed); }
void on_cancelled(void* data, zwlr_output_configuration_v1*) { set_result(data, ApplyResult::Cancelled); }

const zwlr_output_configuration_v1_listener CONFIGURATION_LISTENER{
    .succeeded = on_succeeded,
    .failed = on_failed,
    .cancelled = on_cancelled,
};

// Binds only the output manager, at the announced version capped at 4: an announced 2 binds 2, an
// announced 5 binds 4. A second announcement would replace the first proxy.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto& state = *static_cast<ResizeState*>(data);
    if (std::string_view(interface) == zwlr_output_manager_v1_interface.name) {
        state.manager.reset(bind_global<zwlr_output_manager_v1>(registry, name, zwlr_output_manager_v1_interface,
                                                                std::min(version, 4u)));
        zwlr_output_manager_v1_add_listener(state.manager.get(), &MANAGER_LISTENER, &state);
    }
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER{.global = on_global, .global_remove = on_global_remove};

}  // namespace

// Only Connect and ApplyFailed carry text; the other kinds map to fixed strings. The trailing
// return covers a kind_ outside the listed enumerators.
std::string ResizeError::to_string() const {
    switch (kind_) {
        case Kind::Connect:
            return "wayland connect: " + text_;
        case Kind::NoManager:
            return "no output manager global";
        case Kind::NoHead:
            return "no head found";
        case Kind::ApplyFailed:
            return "apply failed: " + text_;
        case Kind::Timeout:
            return "timed out waiting for manager/head discovery";
    }
    return text_;
}

// Adds nothing to the client; it exists so that the header only has to declare Impl.
struct OutputResizer::Impl : WaylandClient<ResizeState> {};

OutputResizer::OutputResizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutputResizer::OutputResizer(OutputResizer&&) noexcept = default;
OutputResizer& OutputResizer::operator=(OutputResizer&&) noexcept = default;
OutputResizer::~OutputResizer() = default;

std::expected<OutputResizer, ResizeError> OutputResizer::connect(std::string_view socket_name,
                                                                 std::string_view runtime_dir,
                                                                 const CompositorPeer& peer) {
    auto client = open_client<ResizeState>(socket_name, runtime_dir, peer, &REGISTRY_LISTENER);
    if (!client) {
        return std::unexpected(ResizeError::connect(client.error()));
    }
    auto impl = std::make_unique<Impl>(Impl{std::move(*client)});
    auto& resize_state = *impl->state;
    // A manager not yet bound when open_client returns fails at once, with no further wait.
    if (!resize_state.manager) {
        return std::unexpected(ResizeError::no_manager());
    }

    // Exits as soon as head and serial are both known. At the deadline a head alone is enough:
    // with a head at 0.5 s and no serial, the resizer is returned after about 2 s, and its resize
    // calls then fail with no_manager.
    const auto deadline = Clock::now() + DISCOVERY_TIME;
    for (;;) {
        if (resize_state.head && resize_state.serial) {
            break;
        }
        if (Clock::now() >= deadline) {
            if (resize_state.head) {
                break;
            }
            return std::unexpected(ResizeError::no_head());
        }
        // A failed roundtrip is reported as a connect error, prefixed "roundtrip head: ".
        if (auto done = impl->connection.roundtrip(); !done) {
            return std::unexpected(ResizeError::connect("roundtrip head: " + done.error()));
        }
    }
    log()->info("OutputResizer ready on {} (serial={})", socket_name,
                resize_state.serial ? fmt::format("Some({})", *resize_state.serial) : std::string("None"));
    return OutputResizer(std::move(impl));
}

bool OutputResizer::timed_out() const { return impl_->connection.timed_out(); }

std::expected<void, ResizeError> OutputResizer::resize(uint32_t width, uint32_t height) {
    auto& state = *impl_->state;
    if (!state.serial) {
        return std::unexpected(ResizeError::no_manager());
    }
    // The configuration's listener gets the shared state, so its verdict lands in state.result.
    WlProxy<zwlr_output_configuration_v1> configuration(
        zwlr_output_manager_v1_create_configuration(state.manager.get(), *state.serial));
    zwlr_output_configuration_v1_add_listener(configuration.get(), &CONFIGURATION_LISTENER, &state);
    // The head configuration is destroyed by the compositor together with its configuration;
    // its proxy is freed when this call ends.
    WlProxy<zwlr_output_configuration_head_v1> head_configuration(
        zwlr_output_configuration_v1_enable_head(configuration.get(), state.head.get()));
    zwlr_output_configuration_head_v1_set_custom_mode(head_configuration.get(), static_cast<int32_t>(width),
                                                      static_cast<int32_t>(height), REFRESH_MHZ);
    // Reset just before apply, so the previous call's verdict cannot be read as this one's.
    state.result = ApplyResult::Pending;
    zwlr_output_configuration_v1_apply(configuration.get());

    const auto deadline = Clock::now() + APPLY_TIME;
    // Roundtrips until a callback sets a verdict or the 3 seconds pass; a roundtrip error ends the
    // wait as apply_failed.
    while (state.result == ApplyResult::Pending && Clock::now() < deadline) {
        if (auto done = impl_->connection.roundtrip(); !done) {
            return std::unexpected(ResizeError::apply_failed("roundtrip: " + done.error()));
        }
    }
    // The configuration is destroyed on every way out of this call, also after a time-out,
    // so that a late verdict cannot be taken for the next configuration's.
    switch (state.result) {
        case ApplyResult::Succeeded:
            log()->info("Output resized to {}x{}", width, height);
            return {};
        case ApplyResult::Failed:
            return std::unexpected(ResizeError::apply_failed("compositor reported Failed"));
        case ApplyResult::Cancelled:
            return std::unexpected(ResizeError::apply_failed("compositor reported Cancelled"));
        // No verdict within APPLY_TIME falls through to the timeout error below.
        case ApplyResult::Pending:
            break;
    }
    return std::unexpected(ResizeError::timeout());
}

}  // namespace zephrane::compositor
