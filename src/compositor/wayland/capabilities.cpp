/*
 * Lists the globals a compositor announces and checks them against a fixed table of capabilities.
 * announced_globals opens a client whose registry listener appends each announced interface name
 * to a GlobalNames. missing_capabilities checks each table entry against such a list and returns
 * one text per capability that is not satisfied, in table order.
 */
#include "compositor/wayland/capabilities.h"

#include "compositor/wayland/connection.h"

#include <wayland-client.h>

#include <algorithm>
#include <initializer_list>

namespace zephrane::compositor {
namespace {

struct GlobalNames {
    std::vector<std::string> names;
};

// Only the interface name is kept; the global's numeric name and version are dropped, and
// duplicates are kept.
void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
    static_cast<GlobalNames*>(data)->names.emplace_back(interface);
}
// Removals are ignored, so the list only ever grows.
void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER{.global = on_global, .global_remove = on_global_remove};

struct Capability {
    const char* name;
    const char* missing;
    // Every one of these must be announced; a list of alternatives is any one of them.
    std::initializer_list<std::initializer_list<const char*>> needs;
};

// For example, input needs wl_seat, the virtual keyboard and the virtual pointer, while clipboard
// needs either of the two data control managers.
const Capability CAPABILITIES[] = {
    {"input", "no virtual keyboard or pointer",
     {{"wl_seat"}, {"zwp_virtual_keyboard_manager_v1"}, {"zwlr_virtual_pointer_manager_v1"}}},
    {"resize", "no output management", {{"zwlr_output_manager_v1"}}},
    {"clipboard", "no data control", {{"zwlr_data_control_manager_v1", "ext_data_control_manager_v1"}}},
    {"cursor", "no image capture", {{"ext_output_image_capture_source_manager_v1"}, {"ext_image_copy_capture_manager_v1"}}},
};

}  // namespace

std::expected<std::vector<std::string>, std::string> announced_globals(std::string_view socket_name,
                                                                       std::string_view runtime_dir,
                                                                       const CompositorPeer& peer) {
    auto client = open_client<GlobalNames>(socket_name, runtime_dir, peer, &REGISTRY_LISTENER);
    if (!client) {
        return std::unexpected(client.error());
    }
    // The collected names are moved out of the client's state.
    return std::move(client->state->names);
}

std::vector<std::string> missing_capabilities(const std::vector<std::string>& globals) {
    auto announced = [&](const char* name) { return std::ranges::find(globals, name) != globals.end(); };
    std::vector<std::string> missing;
    for (const Capability& capability : CAPABILITIES) {
        // Every group must hold at least one announced name. For example, globals with
        // ext_data_control_manager_v1 but without the zwlr one still satisfy clipboard.
        const bool present = std::ranges::all_of(capability.needs, [&](const auto& alternatives) {
            return std::ranges::any_of(alternatives, announced);
        });
        if (!present) {
            // For example, "resize (no output management)".
            missing.push_back(std::string(capability.name) + " (" + capability.missing + ")");
        }
    }
    return missing;
}

}  // namespace zephrane::compositor
