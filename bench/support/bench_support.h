#pragma once
// What the end-to-end benchmarks share: timing figures and the fixture app's process id.
#include "common/rgba_frame.h"
#include "protocol/messages.h"
#include "support/process.h"
#include "test_app_pattern.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::bench {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start);
// Microseconds since the Unix epoch.
uint64_t unix_us();
// CPU time (user + system, all threads) the process has used so far, in milliseconds.
double cpu_ms(pid_t pid);

struct Stats {
    double median = 0, p95 = 0;
    std::size_t count = 0;
};
Stats stats(std::vector<double> values);
// "median p95", each as %7.2f.
std::string fmt_stats(const Stats& s);

// The fixture app, told on its command line where to write its events: the session of
// another user gets none of this process's environment.
protocol::SessionMode fixture_app(const std::filesystem::path& events);
// The same as one command line (for zephrane-client create --app).
std::string fixture_app_command(const std::filesystem::path& events);

// The pid of the most recently started fixture app, from its events file.
std::optional<pid_t> app_pid(const std::filesystem::path& events);
// Waits (20 s at most) for a fixture app other than `previous` to start; exits the process
// when none does.
pid_t wait_for_app(const std::filesystem::path& events, std::optional<pid_t> previous);

// Whether the colour is the fixture app's colour at (x, y) of a width x height window painted
// with colour index `color`, up to the video's compression error.
bool app_color_at(const test::Rgb& seen, uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t color);
// Whether the picture's top-left quadrant shows palette colour `color`.
bool shows_color(const RgbaFrame& picture, uint32_t color);

// zephrane-server --auth on a free port, with the runtime directory in its environment,
// logging warnings only; exits the process when it does not start.
// The server as root with --auth, listening on TCP and QUIC (same port number), its
// certificate under config/zephrane/cert.pem.
struct Server {
    std::unique_ptr<test::ChildProcess> process;
    uint16_t port = 0;
    std::filesystem::path config;
};
Server start_server(const std::filesystem::path& runtime, const std::filesystem::path& logs);

}  // namespace zephrane::bench
