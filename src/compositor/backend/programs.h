#pragma once
// Which outside programs this machine has, and what a desktop session runs.
#include <string>

namespace zephrane::compositor {

// True if `which name` exits successfully; false also when `which` cannot be started.
bool has_program(const std::string& name);

// The first terminal found among konsole, foot, alacritty and xfce4-terminal (else xterm);
// with plasmashell and dbus-run-session present, a Plasma shell that then runs it.
std::string detect_desktop_shell();

}  // namespace zephrane::compositor
