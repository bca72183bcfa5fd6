#include "support/typing.h"

#include "support/files.h"
#include "support/polling.h"

namespace zephrane::test {

std::optional<std::size_t> type_until_focused(const std::filesystem::path& output,
                                              const std::function<void(const std::string& line)>& type_line,
                                              std::chrono::milliseconds limit) {
    // One probe per half second: typing is slow to inject, and a backlog of probes would only
    // delay "go".
    std::chrono::steady_clock::time_point last_typed{};
    const bool focused = eventually(
        [&] {
            if (const auto now = std::chrono::steady_clock::now(); now - last_typed >= std::chrono::milliseconds(500)) {
                type_line("ready");
                last_typed = now;
            }
            return read_file(output).contains("ready\n");
        },
        limit);
    if (!focused) {
        return std::nullopt;
    }
    type_line("go");
    if (!eventually([&] { return read_file(output).ends_with("go\n"); }, limit)) {
        return std::nullopt;
    }
    return read_file(output).size();
}

}  // namespace zephrane::test
