#include "compositor/wayland/connection.h"

#include <poll.h>
#include <sys/stat.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "common/unix_socket.h"

namespace zephrane::compositor {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Refuses what is not the session's own compositor socket before connecting to it: a
// symbolic link (which could lead to another user's compositor), anything but a socket, and
// a socket some other user created.
std::expected<void, std::string> check_socket_file(const std::string& path, uid_t owner) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(errno_text(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        return std::unexpected(std::string("refusing a symbolic link as the compositor socket"));
    }
    if (!S_ISSOCK(st.st_mode)) {
        return std::unexpected(std::string("not a socket"));
    }
    if (st.st_uid != owner) {
        return std::unexpected(fmt::format("socket owned by uid {}, expected uid {}", st.st_uid, owner));
    }
    return {};
}

// The process at the other end must be the recorded compositor, running as the session's
// user: the file checks above cannot see a socket swapped in between.
std::expected<void, std::string> check_peer(int fd, const CompositorPeer& expected) {
    auto peer = peer_credentials(fd);
    if (!peer) {
        return std::unexpected(errno_text(peer.error()));
    }
    if (static_cast<uint32_t>(peer->pid) != expected.pid || peer->uid != expected.uid) {
        return std::unexpected(fmt::format("socket served by pid {} uid {}, expected the compositor pid {} uid {}",
                                           peer->pid, peer->uid, expected.pid, expected.uid));
    }
    return {};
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
                                                                      const CompositorPeer& peer,
                                                                      const wl_registry_listener* listener,
                                                                      void* data) {
    if (!is_valid_socket_name(socket_name)) {
        return std::unexpected("invalid socket name '" + std::string(socket_name) + "'");
    }
    const std::string path = (std::filesystem::path(runtime_dir) / socket_name).string();
    if (auto file = check_socket_file(path, peer.uid); !file) {
        return std::unexpected(path + ": " + file.error());
    }
    auto socket = connect_unix_socket(path);
    if (!socket) {
        return std::unexpected(path + ": " + errno_text(socket.error()));
    }
    if (auto checked = check_peer(socket->get(), peer); !checked) {
        return std::unexpected(path + ": " + checked.error());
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

std::expected<void, std::string> WaylandConnection::roundtrip() { return roundtrip_within(COMPOSITOR_ANSWER_TIME); }

std::expected<void, std::string> WaylandConnection::roundtrip_within(std::chrono::milliseconds limit) {
    bool timed_out = false;
    auto done = sync_within(limit, timed_out);
    // Without a display error set (a peer that hung up gives EPIPE, which libwayland does not
    // record), only this remembers that the connection is gone.
    failed_ = failed_ || (!done && !timed_out);
    timed_out_ = timed_out_ || timed_out;
    return done;
}

std::expected<void, std::string> WaylandConnection::sync_within(std::chrono::milliseconds limit, bool& timed_out) {
    // The sync callback is created through a wrapper so that its answer comes to our queue.
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display()));
    if (wrapper == nullptr) {
        return std::unexpected(errno_text(errno));
    }
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue());
    WlProxy<wl_callback> callback(wl_display_sync(wrapper));
    wl_proxy_wrapper_destroy(wrapper);
    if (!callback) {
        return std::unexpected(errno_text(errno));
    }
    bool done = false;
    static const wl_callback_listener listener{
        .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(callback.get(), &listener, &done);
    ++roundtrips_;
    auto answered = wait_for([&] { return done; }, limit);
    if (!answered) {
        return std::unexpected(answered.error());
    }
    if (!*answered) {
        timed_out = true;
        return std::unexpected(fmt::format("timed out after {} ms", limit.count()));
    }
    return {};
}

std::expected<bool, std::string> WaylandConnection::dispatch_until(const std::function<bool()>& done,
                                                                   std::chrono::milliseconds limit) {
    auto reached = wait_for(done, limit);
    failed_ = failed_ || !reached;
    return reached;
}

std::expected<void, std::string> WaylandConnection::dispatch_for_answer(const std::function<bool()>& done) {
    auto reached = dispatch_until(done, COMPOSITOR_ANSWER_TIME);
    if (!reached) {
        return std::unexpected(reached.error());
    }
    if (!*reached) {
        timed_out_ = true;
        return std::unexpected(fmt::format("timed out after {} ms",
                                           std::chrono::milliseconds(COMPOSITOR_ANSWER_TIME).count()));
    }
    return {};
}

std::expected<bool, std::string> WaylandConnection::wait_for(const std::function<bool()>& done,
                                                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Events already read for our queue are handled before reading more.
        while (wl_display_prepare_read_queue(display(), queue()) != 0) {
            ++dispatches_;
            if (wl_display_dispatch_queue_pending(display(), queue()) < 0) {
                return std::unexpected(error_text());
            }
        }
        if (done()) {
            wl_display_cancel_read(display());
            return true;
        }
        short wanted = POLLIN;
        if (wl_display_flush(display()) < 0) {
            if (errno != EAGAIN) {
                const int error = errno;
                wl_display_cancel_read(display());
                return std::unexpected(errno_text(error));
            }
            wanted |= POLLOUT;  // the socket is full: wait until it takes more
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            wl_display_cancel_read(display());
            return false;
        }
        // One blocking wait on the socket: the compositor's next message wakes us.
        pollfd descriptor{.fd = wl_display_get_fd(display()), .events = wanted, .revents = 0};
        const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            const int error = errno;
            wl_display_cancel_read(display());
            return std::unexpected(errno_text(error));
        }
        if (ready > 0 && (descriptor.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            if (wl_display_read_events(display()) < 0) {
                return std::unexpected(error_text());
            }
        } else {
            wl_display_cancel_read(display());
        }
        ++dispatches_;
        if (wl_display_dispatch_queue_pending(display(), queue()) < 0) {
            return std::unexpected(error_text());
        }
        if (done()) {
            return true;
        }
    }
}

bool WaylandConnection::broken() const { return failed_ || wl_display_get_error(display()) != 0; }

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
