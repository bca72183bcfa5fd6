#pragma once
// Typing into a terminal in a session, whose input the test reads back from a file.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zephrane::test {

// A terminal gets the keyboard focus a moment after it has started. Waits until keystrokes
// reach it, for a terminal running `cat > output`: types the line "ready" (through
// type_line, which adds the line end) until it shows in output, then the line "go", and
// returns the size of output once "go" has arrived; what the test types next starts there.
// Lines typed before the terminal had the focus are lost; those still on their way when the
// first arrived come before "go". nullopt when nothing arrived within the limit.
std::optional<std::size_t> type_until_focused(const std::filesystem::path& output,
                                              const std::function<void(const std::string& line)>& type_line,
                                              std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace zephrane::test
