/*
 * Finds a process's start time by reading /proc/PID/stat as a bounded regular file and counting
 * its fields. ProcessIdentity uses that time to tell whether a recorded pid still names the same
 * process.
 */
#include "common/process_info.h"

#include "common/file_io.h"

#include <climits>
#include <string>
#include <string_view>

namespace zephrane {

std::optional<uint64_t> process_start_time(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    auto text = read_regular_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text) {
        return std::nullopt;
    }
    // The command name (field 2) is in parentheses and may hold spaces and parentheses itself:
    // the fields after it are counted from its last ')'. The start time is field 22.
    const auto close = text->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(*text).substr(close + 1);
    // Each step moves rest to the space before the next field. After fields 3 to 21, rest sits
    // before field 22, and the remove_prefix below drops that space.
    for (int field = 3; field < 22; ++field) {
        const auto space = rest.find(' ', 1);
        if (space == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(space);
    }
    rest.remove_prefix(1);
    uint64_t value = 0;
    bool any = false;
    for (const char c : rest) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        any = true;
    }
    // Digits stop at the first non-digit; with none at all, nothing is returned.
    return any ? std::optional<uint64_t>(value) : std::nullopt;
}

std::optional<pid_t> ProcessIdentity::signallable() const {
    if (pid <= 1 || pid > static_cast<uint32_t>(INT_MAX)) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

bool ProcessIdentity::running() const {
    const auto id = signallable();
    if (!id) {
        return false;
    }
    const auto started = process_start_time(*id);
    // Without a recorded start time, any live process with this pid counts as running.
    return started.has_value() && (!start_time || *start_time == *started);
}

}  // namespace zephrane
