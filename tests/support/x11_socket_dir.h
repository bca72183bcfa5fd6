#pragma once
// cage starts Xwayland, which gives up when /tmp/.X11-unix belongs to another user — what a
// compositor run earlier as some other throwaway user leaves behind. A normal system has it
// root-owned and sticky; every test (and benchmark) that starts cage makes it so first.
#include <string>

namespace zephrane::test {

// Empty on success, else what failed.
std::string prepare_x11_socket_dir();

}  // namespace zephrane::test
