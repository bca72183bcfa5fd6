/*
 * Makes /tmp/.X11-unix exist as root-owned, world-writable and sticky, returning the failing step
 * as text.
 */
#include "support/x11_socket_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zephrane::test {

std::string prepare_x11_socket_dir() {
    const char* dir = "/tmp/.X11-unix";
    // An existing directory is accepted; chown and chmod then run every time, since mkdir's mode
    // is cut by the umask and an old directory may belong to someone else.
    if (::mkdir(dir, 01777) != 0 && errno != EEXIST) {
        return std::string("mkdir ") + dir + ": " + std::strerror(errno);
    }
    if (::chown(dir, 0, 0) != 0 || ::chmod(dir, 01777) != 0) {
        return std::string("chown/chmod ") + dir + ": " + std::strerror(errno);
    }
    return {};
}

}  // namespace zephrane::test
