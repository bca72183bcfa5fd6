/*
 * Shared helpers for the benchmarks: wall-clock and CPU timing, median/p95 summaries, launching
 * and finding the fixture app through its events file, checking a decoded picture for an expected
 * colour, and starting zephrane-server on a free port. app_pid reads the events file the fixture
 * app writes, and wait_for_app polls it until it shows a pid other than the one read before the
 * session was created. wait_for_app and start_server end the process with status 1 instead of
 * returning an error.
 */
#include "bench_support.h"

#include "client/client.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace zephrane::bench {

using namespace std::chrono_literals;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

uint64_t unix_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

double cpu_ms(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself contain spaces or ')', so parsing starts after
    // the last ')'; +2 skips it and the following space, leaving field 3 first.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // Fields 14 and 15 are user and system time in clock ticks for all threads; 250 ticks at 100
    // ticks per second gives 2500 ms.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Stats stats(std::vector<double> values) {
    // Empty input gives a default Stats with count 0, so callers can still print a row.
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    // Nearest rank, rounded half up: with 20 values the median is index round(9.5)=10 and p95 is
    // index round(18.05)=18.
    auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<std::size_t>(q * (values.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95), values.size()};
}

std::string fmt_stats(const Stats& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%7.2f %7.2f", s.median, s.p95);
    return text;
}

protocol::SessionMode fixture_app(const std::filesystem::path& events) {
    return protocol::SessionMode::app("env", {std::string(test::TEST_APP_EVENTS_ENV) + "=" + events.string(),
                                              ZEPHRANE_TEST_APP});
}

std::string fixture_app_command(const std::filesystem::path& events) {
    return std::string("env ") + test::TEST_APP_EVENTS_ENV + "=" + events.string() + " " + ZEPHRANE_TEST_APP;
}

std::optional<pid_t> app_pid(const std::filesystem::path& events) {
    std::ifstream file(events);
    std::string line;
    std::optional<pid_t> pid;
    while (std::getline(file, line)) {
        auto at = line.find("\"type\":\"ready\",\"pid\":");
        if (at != std::string::npos) {
            // 21 is the length of the matched key, so the number starts just after it and stol
            // stops at the next non-digit; the last ready line wins.
            pid = static_cast<pid_t>(std::stol(line.substr(at + 21)));
        }
    }
    return pid;
}

pid_t wait_for_app(const std::filesystem::path& events, std::optional<pid_t> previous) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        auto pid = app_pid(events);
        if (pid && pid != previous) {
            return *pid;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "the fixture app did not start\n");
    std::exit(1);
}

bool app_color_at(const test::Rgb& seen, uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t color) {
    const auto want = test::test_app_pattern_rgb(x, y, width, height, color);
    // Each channel may be off by up to 30 from the pattern, allowing for lossy encoding and colour
    // conversion.
    auto close = [](int a, int b) { return std::abs(a - b) <= 30; };
    return close(seen.r, want.r) && close(seen.g, want.g) && close(seen.b, want.b);
}

bool shows_color(const RgbaFrame& picture, uint32_t color) {
    // One pixel a quarter of the way in on each axis is checked; data is RGBA, 4 bytes per pixel.
    const uint32_t x = picture.width / 4, y = picture.height / 4;
    const uint8_t* got = &picture.data[(size_t{y} * picture.width + x) * 4];
    return app_color_at({got[0], got[1], got[2]}, x, y, picture.width, picture.height, color);
}

Server start_server(const std::filesystem::path& runtime, const std::filesystem::path& logs) {
    Server server;
    server.port = test::free_tcp_port();
    server.config = logs / "config";
    test::SpawnOptions spawn;
    // XDG_CONFIG_HOME under logs is where the server writes the cert.pem that QUIC clients trust.
    spawn.env = {"XDG_RUNTIME_DIR=" + runtime.string(), "XDG_CONFIG_HOME=" + server.config.string(),
                 "PATH=" + std::string(std::getenv("PATH")), "NO_COLOR=1", "SPDLOG_LEVEL=warn"};
    server.process = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{test::built_binary("zephrane-server").string(), "--port", std::to_string(server.port),
                                 "--auth", "--quic"},
        logs, spawn);
    // Warn level hides the listening line: poll the port instead.
    for (int i = 0; i < 100; ++i) {
        // A TCP connect only shows the port accepts; the probe is dropped at once, and 100 tries
        // of 50 ms give about 5 s.
        if (auto probe = client::Client::connect(client::TcpTarget{"127.0.0.1", server.port, std::nullopt})) {
            return server;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "the server did not start:\n%s\n", server.process->stderr_text().c_str());
    std::exit(1);
}

}  // namespace zephrane::bench
