#include "compositor/wayland/connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/unique_fd.h"

namespace zephrane::compositor {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// A connected Unix stream socket, or the system error text.
std::expected<UniqueFd, std::string> connect_unix_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return std::unexpected(errno_text(ENAMETOOLONG));
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return std::unexpected(errno_text(errno));
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return std::unexpected(errno_text(errno));
    }
    return fd;
}

}  // namespace

void* bind_global_proxy(wl_registry* registry, uint32_t name, const wl_interface& interface, uint32_t version) {
    return wl_registry_bind(registry, name, &interface, version);
}

void WaylandConnection::DisplayDeleter::operator()(wl_display* display) const { wl_display_disconnect(display); }
void WaylandConnection::QueueDeleter::operator()(wl_event_queue* queue) const { wl_event_queue_destroy(queue); }

WaylandConnection::~WaylandConnection() = default;

std::expected<WaylandConnection, std::string> WaylandConnection::open(std::string_view socket_name,
                                                                      std::string_view runtime_dir,
                                                                      const wl_registry_listener* listener,
                                                                      void* data) {
    const std::string path = (std::filesystem::path(runtime_dir) / socket_name).string();
    auto socket = connect_unix_socket(path);
    if (!socket) {
        return std::unexpected(path + ": " + socket.error());
    }

    WaylandConnection connection;
    // The display takes the descriptor over, and closes it on failure as well.
    connection.display_.reset(wl_display_connect_to_fd(socket->release()));
    if (!connection.display_) {
        return std::unexpected(errno_text(errno));
    }
    connection.queue_.reset(wl_display_create_queue(connection.display()));
    if (!connection.queue_) {
        return std::unexpected(errno_text(errno));
    }
    // The registry is created through a wrapper so that it, and every object bound through
    // it, delivers its events to our queue rather than the display's default one.
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(connection.display()));
    if (wrapper == nullptr) {
        return std::unexpected(errno_text(errno));
    }
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), connection.queue());
    connection.registry_.reset(wl_display_get_registry(wrapper));
    wl_proxy_wrapper_destroy(wrapper);
    if (!connection.registry_) {
        return std::unexpected(errno_text(errno));
    }
    wl_registry_add_listener(connection.registry(), listener, data);
    return connection;
}

std::expected<void, std::string> WaylandConnection::roundtrip() {
    if (wl_display_roundtrip_queue(display(), queue()) < 0) {
        return std::unexpected(error_text());
    }
    return {};
}

std::expected<void, std::string> WaylandConnection::dispatch() {
    if (wl_display_dispatch_queue(display(), queue()) < 0) {
        return std::unexpected(error_text());
    }
    return {};
}

bool WaylandConnection::broken() const { return wl_display_get_error(display()) != 0; }

std::string WaylandConnection::error_text() const {
    const int error = wl_display_get_error(display());
    if (error == EPROTO) {
        const wl_interface* interface = nullptr;
        uint32_t object_id = 0;
        const uint32_t code = wl_display_get_protocol_error(display(), &interface, &object_id);
        return fmt::format("protocol error {} on {}@{}", code, interface != nullptr ? interface->name : "unknown",
                           object_id);
    }
    return errno_text(error != 0 ? error : errno);
}

}  // namespace zephrane::compositor
