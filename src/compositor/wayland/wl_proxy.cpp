/*
 * Holds the destroy_proxy overloads that WlProxy calls when it is dropped. Most of them forward to
 * the generated destroy wrapper for their interface. wl_output, wl_pointer, wl_seat and the wlr
 * output head and mode first read the proxy's version. They send the release request only when
 * that version has it, because a request the bound version lacks is a protocol error. Otherwise
 * they only free the client-side proxy.
 */
#include "compositor/wayland/wl_proxy.h"

#include <wayland-client.h>

#include "protocols/ext-image-capture-source-v1-client-protocol.h"
#include "protocols/ext-image-copy-capture-v1-client-protocol.h"
#include "protocols/virtual-keyboard-unstable-v1-client-protocol.h"
#include "protocols/wlr-output-management-unstable-v1-client-protocol.h"
#include "protocols/wlr-screencopy-unstable-v1-client-protocol.h"
#include "protocols/wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace zephrane::compositor {
namespace {

// Every generated interface type is a wl_proxy underneath, so the cast is valid. The version is
// the one the object was bound or created with.
uint32_t version_of(void* proxy) { return wl_proxy_get_version(static_cast<wl_proxy*>(proxy)); }

}  // namespace

void destroy_proxy(wl_buffer* proxy) { wl_buffer_destroy(proxy); }
void destroy_proxy(wl_callback* proxy) { wl_callback_destroy(proxy); }
void destroy_proxy(wl_registry* proxy) { wl_registry_destroy(proxy); }
void destroy_proxy(wl_shm* proxy) { wl_shm_destroy(proxy); }
void destroy_proxy(wl_shm_pool* proxy) { wl_shm_pool_destroy(proxy); }

void destroy_proxy(wl_output* proxy) {
    // Below the release version the compositor is not told. The proxy is only freed on the client
    // side, and the output object stays alive server-side until disconnect.
    if (version_of(proxy) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
        wl_output_release(proxy);
    } else {
        wl_output_destroy(proxy);
    }
}

void destroy_proxy(wl_pointer* proxy) {
    // The same version rule applies as for wl_output. A pointer bound too old for release is only
    // freed locally.
    if (version_of(proxy) >= WL_POINTER_RELEASE_SINCE_VERSION) {
        wl_pointer_release(proxy);
    } else {
        wl_pointer_destroy(proxy);
    }
}

void destroy_proxy(wl_seat* proxy) {
    // The same version rule applies. Releasing a seat from a new enough version tells the
    // compositor it can drop its resources for this client.
    if (version_of(proxy) >= WL_SEAT_RELEASE_SINCE_VERSION) {
        wl_seat_release(proxy);
    } else {
        wl_seat_destroy(proxy);
    }
}

void destroy_proxy(zwlr_screencopy_manager_v1* proxy) { zwlr_screencopy_manager_v1_destroy(proxy); }
// Destroying a frame ends its pending copy, and the frame's events stop arriving on this proxy.
void destroy_proxy(zwlr_screencopy_frame_v1* proxy) { zwlr_screencopy_frame_v1_destroy(proxy); }

// The manager has no destructor request; the client-side proxy is all there is to free.
void destroy_proxy(zwlr_output_manager_v1* proxy) { zwlr_output_manager_v1_destroy(proxy); }

void destroy_proxy(zwlr_output_head_v1* proxy) {
    // The same version rule applies to heads and, below, to modes.
    if (version_of(proxy) >= ZWLR_OUTPUT_HEAD_V1_RELEASE_SINCE_VERSION) {
        zwlr_output_head_v1_release(proxy);
    } else {
        zwlr_output_head_v1_destroy(proxy);
    }
}

void destroy_proxy(zwlr_output_mode_v1* proxy) {
    if (version_of(proxy) >= ZWLR_OUTPUT_MODE_V1_RELEASE_SINCE_VERSION) {
        zwlr_output_mode_v1_release(proxy);
    } else {
        zwlr_output_mode_v1_destroy(proxy);
    }
}

void destroy_proxy(zwlr_output_configuration_v1* proxy) { zwlr_output_configuration_v1_destroy(proxy); }

// Destroyed on the compositor's side together with its configuration.
void destroy_proxy(zwlr_output_configuration_head_v1* proxy) {
    zwlr_output_configuration_head_v1_destroy(proxy);
}

void destroy_proxy(zwp_virtual_keyboard_manager_v1* proxy) { zwp_virtual_keyboard_manager_v1_destroy(proxy); }
void destroy_proxy(zwp_virtual_keyboard_v1* proxy) { zwp_virtual_keyboard_v1_destroy(proxy); }
void destroy_proxy(zwlr_virtual_pointer_manager_v1* proxy) { zwlr_virtual_pointer_manager_v1_destroy(proxy); }
void destroy_proxy(zwlr_virtual_pointer_v1* proxy) { zwlr_virtual_pointer_v1_destroy(proxy); }
void destroy_proxy(ext_image_capture_source_v1* proxy) { ext_image_capture_source_v1_destroy(proxy); }
void destroy_proxy(ext_output_image_capture_source_manager_v1* proxy) {
    ext_output_image_capture_source_manager_v1_destroy(proxy);
}
void destroy_proxy(ext_image_copy_capture_manager_v1* proxy) { ext_image_copy_capture_manager_v1_destroy(proxy); }
void destroy_proxy(ext_image_copy_capture_session_v1* proxy) { ext_image_copy_capture_session_v1_destroy(proxy); }
// Each capture frame proxy is destroyed on its own, separately from the session it was created on.
void destroy_proxy(ext_image_copy_capture_frame_v1* proxy) { ext_image_copy_capture_frame_v1_destroy(proxy); }
void destroy_proxy(ext_image_copy_capture_cursor_session_v1* proxy) {
    ext_image_copy_capture_cursor_session_v1_destroy(proxy);
}

}  // namespace zephrane::compositor
