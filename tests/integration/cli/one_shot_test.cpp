// The one-shot modes of the real binary: help, version, parse errors, completions, listing
// and closing sessions.
#include "server_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace fs = std::filesystem;
using namespace zephrane::test;

namespace {

// Whole seconds since the epoch, the same scale as the creation times passed to add_record.
unsigned long long now_unix() {
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The PID column: right-aligned in 10 characters.
std::string fmt_pid(pid_t pid) {
    std::string text = std::to_string(pid);
    // A PID of 4242 becomes six spaces followed by "4242". A PID of 10 or more digits gets no
    // padding.
    return std::string(text.size() < 10 ? 10 - text.size() : 0, ' ') + text;
}

// The child exits at once and the parent reaps it. The returned PID therefore names no running
// process, unless the system reuses it, and stands in for a session whose compositor is gone.
pid_t reaped_pid() {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace

TEST(OneShot, HelpVersionAndParseErrors) {
    ServerEnv server;
    for (const char* flag : {"-h", "--help"}) {
        auto r = server.run({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Zephrane remote desktop server"), std::string::npos);
        EXPECT_NE(r.out.find("--close-session"), std::string::npos);
    }
    for (const char* flag : {"-V", "--version"}) {
        auto r = server.run({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "zephrane-server 0.6.1\n");
    }
    // Covers an unknown option, a port above 65535 and a shell name the generator does not
    // support. Each must exit with 2, print nothing on stdout and print the usage on stderr.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--no-such-option"}, {"--port", "70000"},
                                         {"--completions", "tcsh"}}) {
        auto r = server.run(bad);
        EXPECT_EQ(r.status, 2) << bad[0];
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Usage: zephrane-server"), std::string::npos) << r.err;
    }
}

TEST(OneShot, CompletionsComeFirstListingSecond) {
    ServerEnv server;
    // Uses the test's own PID, so the record counts as live while the test runs.
    server.add_record("s00000000000a", ::getpid(), "desktop", 800, 600, now_unix(), false, true);

    auto script = server.run({"--completions", "zsh"});
    ASSERT_EQ(script.status, 0);
    // rfind with position 0 succeeds only at index 0, so this checks that the output starts with
    // the #compdef line.
    EXPECT_EQ(script.out.rfind("#compdef zephrane-server\n", 0), 0u);
    auto both = server.run({"--completions", "zsh", "--list-sessions", "--close-session", "s00000000000a"});
    EXPECT_EQ(both.status, 0);
    // With --completions present, the listing and closing options have no effect on the output.
    EXPECT_EQ(both.out, script.out);
    EXPECT_EQ(both.err, "");

    // Listing wins over closing: the session is listed and stays.
    auto list = server.run({"--close-session", "s00000000000a", "--list-sessions"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("s00000000000a"), std::string::npos);
    EXPECT_TRUE(fs::exists(server.sessions_dir() / "s00000000000a.session"));
}

TEST(OneShot, ListingWithoutSessions) {
    ServerEnv server;
    auto r = server.run({"--list-sessions"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No active sessions.\n");
    EXPECT_EQ(r.err, "");
}

TEST(OneShot, ListingShowsLiveSessionsAndDropsDeadOnes) {
    ServerEnv server;
    // A sleeping child acts as a live compositor that the closing test can terminate.
    ChildProcess compositor({"sleep", "60"}, server.scratch());
    const auto now = now_unix();
    // Ages chosen away from unit boundaries, and one in the future (age 0).
    server.add_record("s0000000000a2", compositor.pid(), "desktop", 1920, 1080, now - 125, true, true);
    server.add_record("s0000000000a1", ::getpid(), "app: /usr/bin/a-very-long-command", 640, 480, now - 3 * 86400 - 5,
                      false, true);
    server.add_record("s0000000000a3", compositor.pid(), "app: foot", 1280, 720, now + 1000, false, true);
    server.add_record("s0000000000a4", compositor.pid(), "desktop", 100, 100, now - 7300, true, true);
    server.add_record("s0000000000d1", reaped_pid(), "desktop", 800, 600, now - 10, false, true);  // process gone
    server.add_record("s0000000000d2", compositor.pid(), "desktop", 800, 600, now - 10, false, false);  // no socket

    auto r = server.run({"--list-sessions"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Rows run from oldest to newest creation time: a1, a4, a2, a3. A mode wider than its column
    // is not cut; it is followed by a single space and shifts the rest of that row to the right.
    EXPECT_EQ(r.out,
              "SESSION ID       MODE             SIZE             AGE        PID AUDIO\n"
              "s0000000000a1    app: /usr/bin/a-very-long-command 640x480           3d " +
                  fmt_pid(::getpid()) +
                  "   off\n"
                  "s0000000000a4    desktop          100x100           2h " +
                  fmt_pid(compositor.pid()) +
                  "    on\n"
                  "s0000000000a2    desktop          1920x1080         2m " +
                  fmt_pid(compositor.pid()) +
                  "    on\n"
                  "s0000000000a3    app: foot        1280x720          0s " +
                  fmt_pid(compositor.pid()) + "   off\n");
    // Listing deletes the record and the log of both dead sessions.
    for (const char* dead : {"s0000000000d1", "s0000000000d2"}) {
        EXPECT_FALSE(fs::exists(server.sessions_dir() / (std::string(dead) + ".session"))) << dead;
        EXPECT_FALSE(fs::exists(server.sessions_dir() / "logs" / (std::string(dead) + ".log"))) << dead;
    }
    // The log of a live session is kept.
    EXPECT_TRUE(fs::exists(server.sessions_dir() / "logs" / "s0000000000a2.log"));
}

TEST(OneShot, ClosingReportsUnknownIdsAndTerminatesKnownOnes) {
    ServerEnv server;
    ChildProcess compositor({"sleep", "60"}, server.scratch());
    server.add_record("s0000000000b1", compositor.pid(), "desktop", 800, 600, now_unix(), false, true);

    // Both ways of giving several IDs are exercised: a comma-separated list and a repeated option.
    // The environment turns on debug logging to show that one-shot output stays unchanged.
    auto r = run_process(server.argv({"--close-session", "x,s0000000000b1", "--close-session", "z"}),
                         {.env = {server.env()[0], server.env()[1], "NO_COLOR=1", "SPDLOG_LEVEL=debug"}});
    // Exit status is 1 when any ID is unknown, even though another ID was closed.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Closed session s0000000000b1\n");
    // Nothing is logged by one-shot commands, whatever the log filter says.
    EXPECT_EQ(r.err, "Error: no such session 'x'\nError: no such session 'z'\n");
    // wait_exit reports 128 plus the signal number, so the compositor was ended by SIGTERM.
    EXPECT_EQ(compositor.wait_exit(std::chrono::seconds(10)), 128 + SIGTERM);
    EXPECT_FALSE(fs::exists(server.sessions_dir() / "s0000000000b1.session"));
    EXPECT_FALSE(fs::exists(server.sessions_dir() / "logs" / "s0000000000b1.log"));

    // Closed once: the second time there is no record.
    auto again = server.run({"--close-session", "s0000000000b1"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "Error: no such session 's0000000000b1'\n");
}

TEST(OneShot, ClosingNeverLeavesTheRegistryDirectory) {
    ServerEnv server;
    fs::create_directories(server.sessions_dir() / "logs");
    // A record file outside the sessions directory and a log named for x, both of which closing
    // "../x" must leave in place.
    fs::path victim = server.runtime_dir() / "zephrane" / "x.session";
    fs::path victim_log = server.sessions_dir() / "x.log";
    // The record content is complete, so the test depends on the ID being rejected rather than on
    // the file failing to parse.
    std::ofstream(victim) << "session_id=x\ncompositor_pid=1\nwayland_display=w\nwidth=1\nheight=1\ncreated_at_unix=1\n";
    std::ofstream(victim_log) << "keep";
    auto r = server.run({"--close-session", "../x"});
    EXPECT_EQ(r.status, 1);
    // The ID is reported as unknown, the same as any ID without a record.
    EXPECT_EQ(r.err, "Error: no such session '../x'\n");
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::exists(victim_log));
}
