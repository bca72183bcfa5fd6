#pragma once
// One private Wayland client connection to a compositor socket: the display, an event queue
// of its own and the registry. Every Wayland client of the compositor module (screen
// capture, output resize, cursor capture, input) opens one and is its only user.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/socket_name.h"
#include "compositor/wayland/wl_proxy.h"

struct wl_display;
struct wl_event_queue;
struct wl_interface;
struct wl_registry_listener;

namespace zephrane::compositor {

// Who must be listening on a compositor socket: the recorded compositor process and the
// session's user.
struct CompositorPeer {
    uint32_t pid = 0;
    uid_t uid = 0;
};

// How long any wait on the compositor may take before it counts as hung.
inline constexpr std::chrono::seconds COMPOSITOR_ANSWER_TIME{10};

void* bind_global_proxy(wl_registry* registry, uint32_t name, const wl_interface& interface, uint32_t version);

class WaylandConnection {
public:
    // Connects a Unix stream socket to runtime_dir/socket_name, creates the client
    // connection on it, an event queue and the registry, whose announcements go to
    // `listener` with `data` from the first roundtrip on. The caller roundtrips once it
    // holds both the connection and the objects that the listener fills in, and drops
    // those objects before the connection. The socket must be a socket (not a symbolic
    // link) owned by the peer's user, and the process listening on it must be the peer
    // (its credentials as the kernel reports them). The error is the text of the caller's
    // Connect variant: "<path>: <system error>", the refusal, or the library's connection
    // error.
    static std::expected<WaylandConnection, std::string> open(std::string_view socket_name,
                                                              std::string_view runtime_dir,
                                                              const CompositorPeer& peer,
                                                              const wl_registry_listener* listener,
                                                              void* data);

    WaylandConnection(WaylandConnection&&) noexcept = default;
    WaylandConnection& operator=(WaylandConnection&&) noexcept = default;
    ~WaylandConnection();

    wl_display* display() const { return display_.get(); }
    wl_event_queue* queue() const { return queue_.get(); }
    wl_registry* registry() const { return registry_.get(); }
    // True once the connection has failed for good: a protocol or system error, or a
    // roundtrip that failed other than by running out of time.
    bool broken() const;

    // Sends everything pending and waits until the compositor has answered all of it,
    // handling the events that arrive meanwhile; at most COMPOSITOR_ANSWER_TIME. The error is
    // the dispatch error text or "timed out after <n> ms".
    std::expected<void, std::string> roundtrip();
    // As roundtrip, but gives up after `limit`: a stalled compositor cannot hold the caller.
    // The error is the dispatch error text or "timed out after <n> ms".
    std::expected<void, std::string> roundtrip_within(std::chrono::milliseconds limit);
    // True once a wait has run out of time: the compositor is hung.
    bool timed_out() const { return timed_out_; }

    // Sends everything pending, then handles events as they arrive (one blocking wait on the
    // socket at a time) until `done` holds or `limit` has passed. True when `done` held,
    // false when the time ran out; running out of time is not taken for a hung compositor
    // here (the caller may be waiting for something that legitimately takes long). The
    // error is the dispatch error text, and marks the connection broken.
    std::expected<bool, std::string> dispatch_until(const std::function<bool()>& done,
                                                    std::chrono::milliseconds limit);
    // As dispatch_until with COMPOSITOR_ANSWER_TIME, for an answer the compositor owes at
    // once: running out of time means it is hung (timed_out), and the error is then
    // "timed out after <n> ms".
    std::expected<void, std::string> dispatch_for_answer(const std::function<bool()>& done);
    // How many roundtrips and event dispatches this connection has made: lets tests see that
    // a wait blocks rather than spins.
    uint64_t roundtrips() const { return roundtrips_; }
    uint64_t dispatches() const { return dispatches_; }

    // Why the connection failed: the protocol error with its interface and object, or the
    // system error text.
    std::string error_text() const;

private:
    struct DisplayDeleter {
        void operator()(wl_display* display) const;
    };
    struct QueueDeleter {
        void operator()(wl_event_queue* queue) const;
    };

    WaylandConnection() = default;
    // roundtrip_within without the bookkeeping; `timed_out` tells a time-out from a failure.
    std::expected<void, std::string> sync_within(std::chrono::milliseconds limit, bool& timed_out);
    // dispatch_until without the bookkeeping.
    std::expected<bool, std::string> wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // Declared so that the registry goes first, then the queue, then the display.
    std::unique_ptr<wl_display, DisplayDeleter> display_;
    std::unique_ptr<wl_event_queue, QueueDeleter> queue_;
    WlProxy<wl_registry> registry_;
    bool timed_out_ = false;
    bool failed_ = false;
    uint64_t roundtrips_ = 0;
    uint64_t dispatches_ = 0;
};

// A connection and the state its listeners fill in. The state lives on the heap, so its
// address (handed to the listeners) survives moves, and it is dropped before the
// connection, so that its proxies go before the queue and display they live on.
template <typename State>
struct WaylandClient {
    WaylandConnection connection;
    std::unique_ptr<State> state;
};

// How long a compositor may take to announce its globals.
inline constexpr std::chrono::seconds GLOBALS_TIME_LIMIT{5};

// Opens a connection whose registry announcements go to `listener` with a fresh State, and
// roundtrips once (at most GLOBALS_TIME_LIMIT) so that every global has been announced. The error is the text of the
// caller's Connect variant: as for WaylandConnection::open, or "roundtrip: " + the dispatch
// error.
template <typename State>
std::expected<WaylandClient<State>, std::string> open_client(std::string_view socket_name,
                                                             std::string_view runtime_dir,
                                                             const CompositorPeer& peer,
                                                             const wl_registry_listener* listener) {
    auto state = std::make_unique<State>();
    auto connection = WaylandConnection::open(socket_name, runtime_dir, peer, listener, state.get());
    if (!connection) {
        return std::unexpected(connection.error());
    }
    WaylandClient<State> client{std::move(*connection), std::move(state)};
    if (auto done = client.connection.roundtrip_within(GLOBALS_TIME_LIMIT); !done) {
        return std::unexpected("roundtrip: " + done.error());
    }
    return client;
}

// Binds the registry's global `name` at `version` (which the caller keeps within what our
// protocol definitions describe) and returns the new proxy.
template <typename T>
T* bind_global(wl_registry* registry, uint32_t name, const wl_interface& interface, uint32_t version) {
    return static_cast<T*>(bind_global_proxy(registry, name, interface, version));
}

}  // namespace zephrane::compositor
