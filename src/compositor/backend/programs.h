#pragma once
// Which outside programs this machine has, and what a desktop session runs.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::compositor {

// True if `which name` exits successfully; false also when `which` cannot be started or
// does not answer in time.
bool has_program(const std::string& name);

// What the program printed (standard output and error together) when it exited with status
// 0 within the time limit; nothing otherwise. A program still running at the limit is
// killed.
std::optional<std::string> program_output(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit = std::chrono::seconds(5));

// The first terminal found among konsole, foot, alacritty and xfce4-terminal (else xterm);
// with plasmashell and dbus-run-session present, a Plasma shell that then runs it.
std::string detect_desktop_shell();

}  // namespace zephrane::compositor
