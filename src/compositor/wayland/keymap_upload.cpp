/*
 * Hands an XKB keymap to a virtual keyboard. The keymap and a terminating NUL byte go into a fresh
 * memfd, and that descriptor is sent with its size. Each failing system call becomes an Inject
 * error with the step's name and the strerror text.
 */
#include "compositor/wayland/keymap_upload.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/unique_fd.h"
#include "protocols/virtual-keyboard-unstable-v1-client-protocol.h"

namespace zephrane::compositor {
namespace {

constexpr uint32_t KEYMAP_FORMAT_XKB_V1 = 1;

// step already ends in ": ", so the result reads like "ftruncate: " followed by the errno text.
InputError failed(const char* step, int error) { return InputError::inject(std::string(step) + std::strerror(error)); }

// Writes all of `bytes`; the errno of the failure, or 0.
int write_all(int fd, std::string_view bytes) {
    // Partial writes advance through the bytes and EINTR retries, so only a real error stops the
    // loop early.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

std::expected<void, InputError> upload_keymap(zwp_virtual_keyboard_v1* keyboard, std::string_view keymap) {
    UniqueFd fd(::memfd_create("zephrane-keymap", MFD_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(failed("memfd_create: ", errno));
    }
    // The size counts the trailing NUL, so a 1000-byte keymap is announced as 1001 bytes.
    const std::size_t size = keymap.size() + 1;
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return std::unexpected(failed("ftruncate: ", errno));
    }
    if (int error = write_all(fd.get(), keymap); error != 0) {
        return std::unexpected(failed("write keymap: ", error));
    }
    if (int error = write_all(fd.get(), std::string_view("\0", 1)); error != 0) {
        return std::unexpected(failed("write null: ", error));
    }
    // The request carries a duplicate of the descriptor; ours is closed when fd goes.
    zwp_virtual_keyboard_v1_keymap(keyboard, KEYMAP_FORMAT_XKB_V1, fd.get(), static_cast<uint32_t>(size));
    // The request is only queued here; the callers follow it with a flush or roundtrip before
    // relying on the new keymap.
    return {};
}

}  // namespace zephrane::compositor
