#pragma once
// Owning handles for Wayland client objects. Every protocol object we create is held by a
// WlProxy<T>, which sends the interface's destructor request (or, for interfaces without
// one, just frees the client-side proxy) when it is dropped. Holders must drop their
// proxies before the event queue and display they live on (see WaylandConnection).
#include <utility>

struct wl_buffer;
struct wl_callback;
struct wl_output;
struct wl_pointer;
struct wl_registry;
struct wl_seat;
struct wl_shm;
struct wl_shm_pool;
struct zwlr_screencopy_manager_v1;
struct zwlr_screencopy_frame_v1;
struct zwlr_output_manager_v1;
struct zwlr_output_head_v1;
struct zwlr_output_mode_v1;
struct zwlr_output_configuration_v1;
struct zwlr_output_configuration_head_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;
struct ext_image_capture_source_v1;
struct ext_output_image_capture_source_manager_v1;
struct ext_image_copy_capture_manager_v1;
struct ext_image_copy_capture_session_v1;
struct ext_image_copy_capture_frame_v1;
struct ext_image_copy_capture_cursor_session_v1;

namespace zephrane::compositor {

// The right way to let go of each kind of object: its destructor request where the protocol
// has one at the proxy's version, otherwise only the client-side proxy is freed.
void destroy_proxy(wl_buffer* proxy);
void destroy_proxy(wl_callback* proxy);
void destroy_proxy(wl_output* proxy);
void destroy_proxy(wl_pointer* proxy);
void destroy_proxy(wl_registry* proxy);
void destroy_proxy(wl_seat* proxy);
void destroy_proxy(wl_shm* proxy);
void destroy_proxy(wl_shm_pool* proxy);
void destroy_proxy(zwlr_screencopy_manager_v1* proxy);
void destroy_proxy(zwlr_screencopy_frame_v1* proxy);
void destroy_proxy(zwlr_output_manager_v1* proxy);
void destroy_proxy(zwlr_output_head_v1* proxy);
void destroy_proxy(zwlr_output_mode_v1* proxy);
void destroy_proxy(zwlr_output_configuration_v1* proxy);
void destroy_proxy(zwlr_output_configuration_head_v1* proxy);
void destroy_proxy(zwp_virtual_keyboard_manager_v1* proxy);
void destroy_proxy(zwp_virtual_keyboard_v1* proxy);
void destroy_proxy(zwlr_virtual_pointer_manager_v1* proxy);
void destroy_proxy(zwlr_virtual_pointer_v1* proxy);
void destroy_proxy(ext_image_capture_source_v1* proxy);
void destroy_proxy(ext_output_image_capture_source_manager_v1* proxy);
void destroy_proxy(ext_image_copy_capture_manager_v1* proxy);
void destroy_proxy(ext_image_copy_capture_session_v1* proxy);
void destroy_proxy(ext_image_copy_capture_frame_v1* proxy);
void destroy_proxy(ext_image_copy_capture_cursor_session_v1* proxy);

template <typename T>
class WlProxy {
public:
    WlProxy() = default;
    explicit WlProxy(T* proxy) : proxy_(proxy) {}
    WlProxy(WlProxy&& other) noexcept : proxy_(std::exchange(other.proxy_, nullptr)) {}
    WlProxy& operator=(WlProxy&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.proxy_, nullptr));
        }
        return *this;
    }
    WlProxy(const WlProxy&) = delete;
    WlProxy& operator=(const WlProxy&) = delete;
    ~WlProxy() { reset(); }

    T* get() const { return proxy_; }
    explicit operator bool() const { return proxy_ != nullptr; }

    // Destroys the held object (if any) and takes ownership of `proxy`.
    void reset(T* proxy = nullptr) {
        if (proxy_ != nullptr) {
            destroy_proxy(proxy_);
        }
        proxy_ = proxy;
    }

private:
    T* proxy_ = nullptr;
};

}  // namespace zephrane::compositor
