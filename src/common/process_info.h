#pragma once
// What identifies a running process beyond its id, which the kernel hands out again once
// the process is gone.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace zephrane {

// The process's start time (clock ticks after boot, from /proc/PID/stat); nothing when the
// process does not exist or the file cannot be read.
std::optional<uint64_t> process_start_time(pid_t pid);

// A process id together with the start time recorded for it (when known).
struct ProcessIdentity {
    uint32_t pid = 0;
    std::optional<uint64_t> start_time;

    // As a pid_t that is safe to signal: kill(0) and kill(-1) reach the caller's own group or
    // every process, and pid 1 is init; none of them is ever a recorded process.
    std::optional<pid_t> signallable() const;
    // The recorded process still runs: the id exists and, when a start time was recorded, the
    // process behind it started at that time (a reused id is not the recorded process).
    bool running() const;
};

}  // namespace zephrane
