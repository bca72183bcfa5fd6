// Whole sessions through the real server: zephrane-server on TCP, the client library, real
// compositors (the one the server picks by itself, sway here, and the packaged cage when
// forced) run as a throwaway user, the pictures decoded with FFmpeg.
//
// Compositors refuse to run as root. The server runs as root with --auth, so the compositors
// run as the authenticated (throwaway) user; one test runs the server itself as that user
// without --auth, where the compositor inherits the server's user.
#include "client/client.h"
#include "client/session/session.h"
#include "client/session/video_stream.h"
#include "common/file_io.h"
#include "compositor/backend/programs.h"
#include "compositor/backend/session_processes.h"
#include "server/registry/registry.h"
#include "support/files.h"
#include "support/polling.h"
#include "support/process.h"
#include "support/session_server.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"
#include "support/user_suite.h"
#include "pattern_check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace zephrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::Client;
using test::count_of;
using test::eventually;
using protocol::VideoCodec;
using test::shows_pattern;

const std::string USER_NAME = test::unique_user_name("zph_session_it");
constexpr const char* USER_PASSWORD = "session-it-pw-7";

class SessionTest : public test::ThrowawayUserSuite {
protected:
    static void SetUpTestSuite() { create_suite_user(USER_NAME, USER_PASSWORD); }

    void TearDown() override {
        server_.reset();
        // Compositors outlive the server by design: end the sessions this test left in its
        // own registry, each with every program it started.
        for (const auto& record : test::session_records(runtime_.path())) {
            compositor::end_session_processes(server::registry::session_processes(record));
        }
    }

    // The server as root with --auth: compositors run as the authenticated user.
    void start_server(const std::string& log_level = "info", const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {test::built_binary("zephrane-server").string(), "--port",
                                         std::to_string(port_), "--auth"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        start(std::move(argv), log_level);
    }

    // The server as the throwaway user without --auth.
    void start_server_as_user() {
        fs::permissions(runtime_.path(), fs::perms::owner_all);
        ASSERT_EQ(::chown(runtime_.path().c_str(), user_->uid(), user_->gid()), 0);
        start({"setpriv", "--reuid=" + std::to_string(user_->uid()), "--regid=" + std::to_string(user_->gid()),
               "--init-groups", test::built_binary("zephrane-server").string(), "--port", std::to_string(port_)},
              "info");
    }

    void start(std::vector<std::string> argv, const std::string& log_level) {
        server_ = test::start_session_server(argv, {.runtime_dir = runtime_.path(), .log_dir = logs_.path(),
                                                    .log_level = log_level});
    }

    // A greeted client; authenticated (as the given user) when the server asks for it.
    Client connect(const std::string& user = USER_NAME, const std::string& password = USER_PASSWORD) {
        return test::connect_and_log_in(port_, user, password);
    }

    static protocol::SessionCreate app_request(std::string command, std::vector<std::string> args = {},
                                               uint32_t width = 1280, uint32_t height = 720) {
        protocol::SessionCreate request;
        request.mode = protocol::SessionMode::app(std::move(command), std::move(args));
        request.width = width;
        request.height = height;
        request.supported_codecs = {VideoCodec::H264};
        return request;
    }

    protocol::SessionReady create_fixture_session(Client& client) { return create_app_session(client, ZEPHRANE_TEST_APP); }

    protocol::SessionReady create_app_session(Client& client, std::string command, std::vector<std::string> args = {}) {
        auto ready = client::create_session(client, app_request(std::move(command), std::move(args)));
        EXPECT_TRUE(ready.has_value()) << (ready ? "" : ready.error().report()) << server_->stderr_text();
        return ready.value_or(protocol::SessionReady{});
    }

    fs::path sessions_dir() const { return runtime_.path() / "zephrane" / "sessions"; }

    std::optional<server::registry::SessionRecord> record_of(const std::string& id) const {
        return test::session_record(runtime_.path(), id);
    }

    // Some record in the registry, if there is one.
    std::optional<server::registry::SessionRecord> any_record() const {
        auto records = test::session_records(runtime_.path());
        return records.empty() ? std::nullopt : std::optional(std::move(records.front()));
    }

    std::string server_log() const { return server_->stderr_text(); }

    // Running (not zombie) processes of the user running `program` (a read-only look at /proc
    // through pgrep; ended programs this container's init has not reaped yet are left out).
    static std::vector<pid_t> processes_of(const std::string& user, const std::string& program) {
        auto found = test::run_process({"pgrep", "-u", user, "-x", program});
        std::vector<pid_t> pids;
        std::istringstream lines(found.out);
        for (pid_t pid = 0; lines >> pid;) {
            if (test::process_running(pid)) {
                pids.push_back(pid);
            }
        }
        return pids;
    }

    // A fixture session of the client's, streaming: its record, once the first frame is in.
    std::optional<server::registry::SessionRecord> streaming_fixture_session(Client& client) {
        auto ready = create_fixture_session(client);
        auto record = record_of(ready.session_id);
        EXPECT_TRUE(record.has_value()) << server_log();
        EXPECT_TRUE(client::next_video_frame(client).has_value());
        return record;
    }

    // The reason of the SessionEnd that ends the stream, skipping the frames before it, each
    // message awaited at most `per_message`; nothing (and a failure) when none comes.
    std::optional<std::string> session_end_reason(Client& client, std::chrono::seconds per_message) {
        for (int i = 0; i < 600; ++i) {
            auto next = client.connection().receive(per_message);
            if (!next || !next->has_value()) {
                ADD_FAILURE() << (next ? "the stream ended without SessionEnd\n" : next.error().report())
                              << server_log();
                return std::nullopt;
            }
            if (auto* end = std::get_if<protocol::SessionEnd>(&**next)) {
                return end->reason;
            }
        }
        ADD_FAILURE() << "no SessionEnd among 600 messages";
        return std::nullopt;
    }

    test::TempDir runtime_;
    test::TempDir logs_;
    uint16_t port_ = test::free_tcp_port();
    std::unique_ptr<test::ChildProcess> server_;
};

// Create, stream, resize, detach, attach again, close: one session's whole life.
TEST_F(SessionTest, AppSessionLifecycle) {
    start_server();
    Client first = connect();
    auto ready = create_fixture_session(first);
    ASSERT_TRUE(server::registry::is_valid_session_id(ready.session_id)) << ready.session_id;
    EXPECT_EQ(ready.width, 1280u);
    EXPECT_EQ(ready.height, 720u);
    EXPECT_EQ(ready.codec, VideoCodec::H264);

    // The record: compositor, size, mode and owner, in the server's runtime directory.
    auto record = record_of(ready.session_id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->session_id, ready.session_id);
    EXPECT_EQ(record->mode, std::string("app: ") + ZEPHRANE_TEST_APP);
    EXPECT_EQ(record->width, 1280u);
    EXPECT_EQ(record->height, 720u);
    EXPECT_EQ(record->owner, USER_NAME);
    EXPECT_EQ(record->runtime_dir, "/run/user/" + std::to_string(user_->uid()));
    EXPECT_TRUE(test::process_running(static_cast<pid_t>(record->compositor_pid)));
    EXPECT_TRUE(fs::exists(fs::path(record->runtime_dir) / record->wayland_display));

    // The stream opens with a key frame of the session's size and codec, stamped with its
    // capture time (microseconds since the epoch).
    client::VideoStream stream(first);
    const auto opening = stream.next();
    ASSERT_TRUE(opening.has_value()) << opening.error().report();
    EXPECT_EQ(opening->frame.frame_type, protocol::FrameType::Keyframe);
    EXPECT_EQ(opening->frame.codec, VideoCodec::H264);
    EXPECT_EQ(opening->frame.width, 1280u);
    EXPECT_EQ(opening->frame.height, 720u);
    const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(opening->frame.timestamp_us), static_cast<double>(now_us), 60e6);

    // The video decodes to the fixture's pattern. The app may paint its first buffer a
    // little after the compositor starts, so allow a few pictures.
    auto wait_for_pattern = [&](uint32_t width, uint32_t height) -> ::testing::AssertionResult {
        ::testing::AssertionResult last = ::testing::AssertionFailure() << "no picture";
        for (int i = 0; i < 90; ++i) {
            auto picture = stream.next_picture();
            if (!picture) {
                return ::testing::AssertionFailure() << picture.error().report();
            }
            if (picture->width != width || picture->height != height) {
                last = ::testing::AssertionFailure() << "picture " << picture->width << "x" << picture->height;
                continue;
            }
            last = shows_pattern(*picture);
            if (last) {
                return last;
            }
        }
        return last;
    };
    EXPECT_TRUE(wait_for_pattern(1280, 720));

    // 100x100 is applied as 320x240; the stream restarts at that size with a key frame.
    ASSERT_TRUE(first.connection().send(protocol::SessionResize{100, 100}).has_value());
    bool resized = false;
    for (int i = 0; i < 150 && !resized; ++i) {
        auto received = stream.next();
        ASSERT_TRUE(received.has_value()) << received.error().report();
        if (received->frame.width == 320 && received->frame.height == 240) {
            EXPECT_EQ(received->frame.frame_type, protocol::FrameType::Keyframe);
            resized = true;
        }
    }
    ASSERT_TRUE(resized) << server_log();
    EXPECT_TRUE(wait_for_pattern(320, 240));
    const std::string log = server_log();
    EXPECT_NE(log.find("Client requested resize to 320x240"), std::string::npos);
    EXPECT_NE(log.find("Capture dims changed 1280x720 \u2192 320x240, reinitializing encoder"), std::string::npos);

    // An odd size (H.264 refuses odd dimensions) streams with the odd last column and row
    // dropped instead of losing the encoder.
    ASSERT_TRUE(first.connection().send(protocol::SessionResize{641, 481}).has_value());
    bool odd_resized = false;
    for (int i = 0; i < 150 && !odd_resized; ++i) {
        auto received = stream.next();
        ASSERT_TRUE(received.has_value()) << received.error().report() << server_log();
        odd_resized = received->frame.width == 640 && received->frame.height == 480;
    }
    ASSERT_TRUE(odd_resized) << server_log();
    EXPECT_TRUE(wait_for_pattern(640, 480));

    // SessionEnd detaches: the connection ends, the compositor and the record stay.
    ASSERT_TRUE(client::detach_session(first).has_value());
    ASSERT_TRUE(server_->wait_for_stderr("Session " + ready.session_id + " detached"));
    EXPECT_TRUE(record_of(ready.session_id).has_value());
    EXPECT_TRUE(test::process_running(static_cast<pid_t>(record->compositor_pid)));

    // A second connection attaches to the running compositor and gets video again.
    Client second = connect();
    protocol::SessionAttach attach;
    attach.session_id = ready.session_id;
    attach.supported_codecs = {VideoCodec::H264};
    auto again = client::attach_session(second, attach);
    ASSERT_TRUE(again.has_value()) << again.error().report() << server_log();
    EXPECT_EQ(again->session_id, ready.session_id);
    client::VideoStream second_stream(second);
    auto picture = second_stream.next_picture();
    ASSERT_TRUE(picture.has_value()) << picture.error().report();

    // SessionClose with an empty id closes the session: compositor, record, log and
    // clipboard scratch all go.
    const fs::path scratch = runtime_.path() / "zephrane" / "clipboard-files" / ready.session_id;
    fs::create_directories(scratch);
    std::ofstream(scratch / "left-over.txt") << "x";
    const fs::path log_file = sessions_dir() / "logs" / (ready.session_id + ".log");
    EXPECT_TRUE(fs::exists(log_file));
    ASSERT_TRUE(client::close_current_session(second).has_value());
    EXPECT_TRUE(server_->wait_for_stderr("Session " + ready.session_id + " closed"));
    EXPECT_FALSE(record_of(ready.session_id).has_value());
    EXPECT_FALSE(fs::exists(log_file));
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_TRUE(eventually([&] { return !test::process_running(static_cast<pid_t>(record->compositor_pid)); }))
        << "compositor pid " << record->compositor_pid << " still running";
}

// Whether every sampled point away from the edges shows the colour (within a tolerance for
// compression).
::testing::AssertionResult filled_with(const RgbaFrame& picture, uint8_t r, uint8_t g, uint8_t b) {
    for (uint32_t i = 1; i < 8; ++i) {
        for (uint32_t j = 1; j < 8; ++j) {
            const uint32_t x = picture.width * i / 8;
            const uint32_t y = picture.height * j / 8;
            const uint8_t* got = &picture.data[(size_t{y} * picture.width + x) * 4];
            auto close = [](int a, int want) { return std::abs(a - want) <= 24; };
            if (!close(got[0], r) || !close(got[1], g) || !close(got[2], b)) {
                return ::testing::AssertionFailure() << "at " << x << "," << y << ": " << int(got[0]) << ","
                                                     << int(got[1]) << "," << int(got[2]);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Reads pictures until one satisfies `wanted`; the last verdict otherwise.
::testing::AssertionResult picture_until(client::VideoStream& stream,
                                         const std::function<::testing::AssertionResult(const RgbaFrame&)>& wanted,
                                         int pictures = 150) {
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "no picture";
    for (int i = 0; i < pictures; ++i) {
        auto picture = stream.next_picture();
        if (!picture) {
            return ::testing::AssertionFailure() << picture.error().report();
        }
        last = wanted(*picture);
        if (last) {
            return last;
        }
    }
    return last;
}

// A directory the session's user can read, for scripts an application runs; its name
// passes the server's command checks.
class ScriptDir {
public:
    ScriptDir() {
        char name[] = "/tmp/zsession-XXXXXX";
        path_ = ::mkdtemp(name);
        ::chmod(name, 0755);
    }
    ~ScriptDir() { fs::remove_all(path_); }
    // Writes a script that waits for the file `go` in this directory, then runs `then`.
    std::string script(const std::string& name, const std::string& then) const {
        const fs::path file = path_ / name;
        std::ofstream(file) << "while [ ! -e " << (path_ / "go").string() << " ]; do sleep 0.1; done\n" << then << "\n";
        fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        return file.string();
    }
    void go() const { std::ofstream(path_ / "go") << ""; }

private:
    fs::path path_;
};

// A real terminal filling the screen on the compositor picked by default: the picture is
// its red background across the screen, and it follows when the terminal repaints in green
// (a compositor that scans the window out directly would keep showing the first picture).
TEST_F(SessionTest, RealTerminalFillsTheScreenAndIsFollowed) {
    start_server();
    ScriptDir dir;
    const std::string paint = dir.script("paint.sh", "printf '\\033]11;#00ff00\\007'; exec sleep 600");
    Client client = connect();
    auto ready = client::create_session(client, app_request("foot -o colors.background=ff0000", {"sh", paint}));
    ASSERT_TRUE(ready.has_value()) << ready.error().report() << server_log();
    const std::string log = server_log();
    EXPECT_TRUE(log.contains("App sessions run on sway: cage 0.1.4 is older than 0.1.5")) << log;
    EXPECT_TRUE(log.contains("sway started detached")) << log;
    EXPECT_TRUE(log.contains("Compositor features missing (sway): cursor (no image capture)")) << log;

    client::VideoStream stream(client);
    EXPECT_TRUE(picture_until(stream, [](const RgbaFrame& p) { return filled_with(p, 255, 0, 0); }));
    dir.go();
    EXPECT_TRUE(picture_until(stream, [](const RgbaFrame& p) { return filled_with(p, 0, 255, 0); }));
    ASSERT_TRUE(client::close_current_session(client).has_value());
}

// On sway, as with cage, the compositor lives as long as the application: its exit ends
// the session the usual way.
TEST_F(SessionTest, ApplicationExitEndsTheSession) {
    start_server();
    ScriptDir dir;
    Client client = connect();
    auto ready = client::create_session(client, app_request("sh", {dir.script("quit.sh", "exit 0")}));
    ASSERT_TRUE(ready.has_value()) << ready.error().report() << server_log();
    ASSERT_TRUE(client::next_video_frame(client).has_value());
    dir.go();
    std::optional<std::string> end_reason;
    for (int i = 0; i < 3000 && !end_reason; ++i) {
        auto next = client.connection().receive(20s);
        ASSERT_TRUE(next.has_value() && next->has_value()) << "no SessionEnd\n" << server_log();
        if (auto* end = std::get_if<protocol::SessionEnd>(&**next)) {
            end_reason = end->reason;
        }
    }
    EXPECT_EQ(end_reason, "compositor exited");
    ASSERT_TRUE(server_->wait_for_stderr("Session " + ready->session_id + " ended (compositor gone)"));
    EXPECT_FALSE(record_of(ready->session_id).has_value());
}

// A desktop session on the compositor picked by default shows the desktop, with the shell
// the server detected running in it.
TEST_F(SessionTest, DesktopSessionRunsTheDetectedShell) {
    start_server();
    Client client = connect();
    protocol::SessionCreate request;
    request.mode = protocol::SessionMode::desktop();
    request.width = 1280;
    request.height = 720;
    request.supported_codecs = {VideoCodec::H264};
    auto ready = client::create_session(client, request);
    ASSERT_TRUE(ready.has_value()) << ready.error().report() << server_log();
    const std::string shell = compositor::detect_desktop_shell();
    EXPECT_TRUE(server_log().contains("Desktop sessions run on sway: labwc is not installed")) << server_log();
    EXPECT_TRUE(server_log().contains("Desktop shell: " + shell)) << server_log();
    auto record = record_of(ready->session_id);
    ASSERT_TRUE(record.has_value());

    // The shell's first program runs inside this session's compositor, as the session's user.
    const std::string program = shell.substr(0, shell.find(' '));
    auto runs_in_session = [&] {
        for (const pid_t pid : processes_of(user_->name(), program)) {
            auto env = read_whole_file("/proc/" + std::to_string(pid) + "/environ");
            if (env && compositor::environment_names_session(*env, record->wayland_display, record->runtime_dir)) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(eventually(runs_in_session, 30s)) << program << " is not running in the session";

    // Not blank: the bar and the terminal make more than one colour.
    client::VideoStream stream(client);
    EXPECT_TRUE(picture_until(stream, [](const RgbaFrame& p) -> ::testing::AssertionResult {
        const uint8_t* first = p.data.data();
        for (std::size_t i = 0; i + 3 < p.data.size(); i += 4 * 97) {
            if (std::abs(p.data[i] - first[0]) + std::abs(p.data[i + 1] - first[1]) +
                    std::abs(p.data[i + 2] - first[2]) > 60) {
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure() << "a picture of one colour";
    }));
    ASSERT_TRUE(client::close_current_session(client).has_value());
}

// A SessionClose naming another session, Ping, QualityHint and a resize to the current size
// leave the session running as it is; a key repeat is forwarded as a release; a frame that
// does not decode detaches.
TEST_F(SessionTest, ControlMessagesInsideASession) {
    start_server("debug");
    Client client = connect();
    auto ready = create_fixture_session(client);
    ASSERT_FALSE(ready.session_id.empty());
    auto& connection = client.connection();
    ASSERT_TRUE(connection.send(protocol::SessionResize{1280, 720}).has_value());
    ASSERT_TRUE(connection.send(protocol::SessionClose{"s000000000000"}).has_value());
    ASSERT_TRUE(connection.send(protocol::QualityHint{}).has_value());
    ASSERT_TRUE(connection.send(protocol::KeyEvent{.scancode = 30, .state = protocol::KeyState::Repeat}).has_value());
    ASSERT_TRUE(connection.send(protocol::Ping{424242}).has_value());
    std::optional<protocol::Pong> pong;
    for (int i = 0; i < 300 && !pong; ++i) {
        auto next = connection.receive(20s);
        ASSERT_TRUE(next.has_value() && next->has_value()) << server_log();
        if (auto* got = std::get_if<protocol::Pong>(&**next)) {
            pong = *got;
        }
        ASSERT_FALSE(std::holds_alternative<protocol::SessionEnd>(**next));
    }
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->timestamp_us, 424242u);
    EXPECT_TRUE(client::next_video_frame(client).has_value()) << "the session goes on";
    EXPECT_TRUE(record_of(ready.session_id).has_value());
    const std::string log = server_log();
    EXPECT_TRUE(log.contains("Key received: scancode=30 pressed=false"));
    EXPECT_TRUE(log.contains("Client requested resize to 1280x720"));
    EXPECT_FALSE(log.contains("transport: Compositor output resized")) << "already at that size";
    EXPECT_FALSE(log.contains("Client closed the active session"));

    const std::vector<uint8_t> garbage = {'N', 'O', 'P', 'E', 0, 0, 0, 1, 0};
    ASSERT_TRUE(connection.send_raw(garbage).has_value());
    EXPECT_TRUE(server_->wait_for_stderr("error zephrane_server::transport: Decode error: "));
    EXPECT_TRUE(server_->wait_for_stderr("Session " + ready.session_id + " detached"));
    EXPECT_TRUE(record_of(ready.session_id).has_value()) << "a detached session stays";
}

// The compositor dying mid-stream ends the session: SessionEnd "compositor exited", and the
// record goes.
TEST_F(SessionTest, CompositorDeathEndsTheSession) {
    start_server();
    Client client = connect();
    auto record = streaming_fixture_session(client);
    ASSERT_TRUE(record.has_value());
    const std::string id = record->session_id;

    ASSERT_EQ(::kill(-static_cast<pid_t>(record->compositor_pid), SIGKILL), 0);
    EXPECT_EQ(session_end_reason(client, 20s), "compositor exited");
    ASSERT_TRUE(server_->wait_for_stderr("Session " + id + " ended (compositor gone)"));
    EXPECT_FALSE(record_of(id).has_value());
    auto after = client.connection().receive(10s);
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value()) << "the server ends the connection";
}

// A client that goes away while its session starts leaves a resumable session behind.
TEST_F(SessionTest, DisconnectDuringStartupLeavesAResumableSession) {
    start_server();
    {
        Client leaving = connect();
        ASSERT_TRUE(leaving.connection().send(app_request(ZEPHRANE_TEST_APP)).has_value());
        leaving.connection().close();
    }
    std::optional<server::registry::SessionRecord> record;
    ASSERT_TRUE(eventually([&] { return (record = any_record()).has_value(); }, 30s)) << server_log();
    // Start-up runs to its end (or fails sending), then the session detaches.
    ASSERT_TRUE(eventually([&] {
        const auto log = server_log();
        return log.contains("Session " + record->session_id + " detached") || log.contains("failed to send");
    }, 30s)) << server_log();
    EXPECT_TRUE(test::process_running(static_cast<pid_t>(record->compositor_pid)));

    Client back = connect();
    protocol::SessionAttach attach;
    attach.session_id = record->session_id;
    attach.supported_codecs = {VideoCodec::H264};
    auto ready = client::attach_session(back, attach);
    ASSERT_TRUE(ready.has_value()) << ready.error().report() << server_log();
    EXPECT_TRUE(client::next_video_frame(back).has_value());
    ASSERT_TRUE(client::close_current_session(back).has_value());
}

// An application that exits at once takes its compositor with it: start-up fails, the
// client's connection closes without SessionReady, and no session is left behind.
TEST_F(SessionTest, FailedStartEndsTheConnection) {
    start_server();
    Client client = connect();
    ASSERT_TRUE(client.connection().send(app_request("/bin/false")).has_value());
    auto reply = client.connection().receive(60s);
    ASSERT_TRUE(reply.has_value()) << reply.error().report();
    EXPECT_FALSE(reply->has_value()) << "got " << client::describe(*reply);
    // "... died before compositor started" or "... died before producing a frame", depending
    // on when the compositor went.
    EXPECT_TRUE(server_->wait_for_stderr("capture thread died before")) << server_log();
    EXPECT_FALSE(any_record().has_value()) << "no record for a session that never started";
    // Nor its compositor log: nothing would ever remove it (a peer could fill the runtime
    // directory with them). What it said is in the server log instead.
    EXPECT_TRUE(fs::is_empty(sessions_dir() / "logs")) << "a compositor log was left behind";
    EXPECT_TRUE(server_log().contains("Compositor log: ")) << server_log();
}

// The packaged cage, forced: it launches, reports its socket and streams, with screencopy
// only (no input, resize or clipboard), and its headless output stays 1280x720 whatever size
// is asked for. A first capture of another size than configured rebuilds the encoder once,
// before the first packet, and the client is told the real size.
TEST_F(SessionTest, RealCageStreamsVideo) {
    if (::access("/usr/bin/cage", X_OK) != 0) {
        GTEST_SKIP() << "cage is not installed";
    }
    start_server("info", {"--app-compositor", "cage"});
    Client client = connect();
    auto ready = client::create_session(client, app_request(ZEPHRANE_TEST_APP, {}, 800, 600));
    ASSERT_TRUE(ready.has_value()) << ready.error().report() << server_log();
    EXPECT_EQ(ready->width, 1280u);
    EXPECT_EQ(ready->height, 720u);
    EXPECT_EQ(count_of(server_log(), "Capture dims changed 800x600 \u2192 1280x720, reinitializing encoder"), 1u)
        << server_log();
    EXPECT_TRUE(server_log().contains("App sessions run on cage: forced by --app-compositor"));
    EXPECT_TRUE(server_log().contains("cage created socket: wayland-"));
    EXPECT_TRUE(server_log().contains("Compositor features missing (cage): input (no virtual keyboard or pointer), "
                                      "resize (no output management), clipboard (no data control), cursor"));
    EXPECT_TRUE(record_of(ready->session_id).has_value());
    client::VideoStream stream(client);
    for (int i = 0; i < 10; ++i) {
        auto received = stream.next();
        ASSERT_TRUE(received.has_value()) << received.error().report();
        EXPECT_EQ(received->frame.width, 1280);
        EXPECT_EQ(received->frame.height, 720);
    }
    auto picture = stream.next_picture();
    ASSERT_TRUE(picture.has_value()) << picture.error().report();
    EXPECT_EQ(picture->width, 1280u);
    ASSERT_TRUE(client::close_current_session(client).has_value());
}

// Without --auth the server runs as the unprivileged user itself; the session has no owner.
TEST_F(SessionTest, UnauthenticatedServerRunsAsTheUser) {
    start_server_as_user();
    Client client = connect();
    auto ready = create_fixture_session(client);
    ASSERT_FALSE(ready.session_id.empty());
    auto record = record_of(ready.session_id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->owner, std::nullopt);
    EXPECT_EQ(record->runtime_dir, runtime_.path().string());
    struct stat info {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(record->compositor_pid)).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user_->uid());
    client::VideoStream stream(client);
    auto picture = stream.next_picture();
    ASSERT_TRUE(picture.has_value()) << picture.error().report();
    ASSERT_TRUE(client::close_current_session(client).has_value());
}

// zephrane-client: a screenshot decodes to the pattern, a recording holds the packets as
// they came (no re-encoding), and close ends the session. A still screen sends nothing after
// its first picture: the screenshot is the picture the client has, and the recording starts
// with it and ends when its time is up. Moving content is recorded as it comes.
TEST_F(SessionTest, ClientToolScreenshotRecordAndClose) {
    start_server();
    test::TempDir out;
    const fs::path png = out.path() / "shot.png";
    const fs::path still_mkv = out.path() / "still.mkv";
    const fs::path moving_mkv = out.path() / "moving.mkv";
    test::SpawnOptions options;
    options.env = {std::string("ZEPHRANE_PASSWORD=") + USER_PASSWORD};
    auto client_tool = [&](std::vector<std::string> app, std::vector<std::string> actions) {
        std::vector<std::string> argv = {test::built_binary("zephrane-client").string(), "-p", std::to_string(port_),
                                         "-u", USER_NAME, "create", "--size", "640x480", "--codec", "h264", "--app",
                                         app.front()};
        for (std::size_t i = 1; i < app.size(); ++i) {
            argv.insert(argv.end(), {"--arg", app[i]});
        }
        argv.insert(argv.end(), actions.begin(), actions.end());
        return test::run_process(argv, options, 120s);
    };
    // ffprobe decodes every frame (-count_frames); a packet that does not decode shows up as
    // an error on standard error or as a frame short. The number of packets, or -1.
    auto probe_packets = [](const fs::path& mkv) {
        auto probe = test::run_process({"ffprobe", "-v", "error", "-count_packets", "-count_frames", "-show_entries",
                                        "stream=codec_name,width,height,nb_read_packets,nb_read_frames", "-of",
                                        "compact", mkv.string()});
        EXPECT_EQ(probe.status, 0) << probe.err;
        EXPECT_EQ(probe.err, "") << "the recording decodes cleanly";
        EXPECT_TRUE(probe.out.contains("codec_name=h264|width=640|height=480")) << probe.out;
        auto field = [&](const std::string& name) {
            const auto at = probe.out.find(name + "=");
            return at == std::string::npos ? -1 : std::stoi(probe.out.substr(at + name.size() + 1));
        };
        EXPECT_EQ(field("nb_read_frames"), field("nb_read_packets")) << probe.out;
        return field("nb_read_packets");
    };

    // The app paints once; after a second nothing more comes.
    auto still = client_tool({ZEPHRANE_TEST_APP}, {"wait", "1500", "screenshot", "--out", png.string(), "record",
                                                   "--seconds", "2", "--out", still_mkv.string(), "close"});
    ASSERT_EQ(still.status, 0) << still.out << still.err << server_log();
    EXPECT_TRUE(still.out.starts_with("Session s")) << still.out;
    EXPECT_TRUE(still.out.contains("ready: 640x480 H.264")) << still.out;
    EXPECT_TRUE(still.out.contains("Closed session")) << still.out;
    // The PNG, read back by FFmpeg as raw RGBA.
    auto pixels = test::run_process({"ffmpeg", "-v", "error", "-i", png.string(), "-f", "rawvideo", "-pix_fmt",
                                     "rgba", "-"});
    ASSERT_EQ(pixels.status, 0) << pixels.err;
    RgbaFrame picture{640, 480, std::vector<uint8_t>(pixels.out.begin(), pixels.out.end())};
    ASSERT_EQ(picture.data.size(), 640u * 480 * 4);
    EXPECT_TRUE(shows_pattern(picture));
    EXPECT_GE(probe_packets(still_mkv), 1) << "the picture on screen, from its key frame";
    EXPECT_FALSE(any_record().has_value()) << "closed";

    auto moving = client_tool({"env", std::string(test::TEST_APP_ANIMATE_ENV) + "=30", ZEPHRANE_TEST_APP},
                              {"record", "--seconds", "2", "--out", moving_mkv.string(), "close"});
    ASSERT_EQ(moving.status, 0) << moving.out << moving.err << server_log();
    EXPECT_GE(probe_packets(moving_mkv), 20) << "two seconds of a picture that changes about 30 times a second";
    EXPECT_FALSE(any_record().has_value()) << "closed";
}

// A still screen costs no packets once its first picture is out; a change on screen is sent.
TEST_F(SessionTest, StillScreenSendsNothingUntilItChanges) {
    start_server();
    Client client = connect();
    auto ready = create_fixture_session(client);
    auto first = client::next_video_frame(client);
    ASSERT_TRUE(first.has_value()) << first.error().report();
    EXPECT_EQ(first->frame_type, protocol::FrameType::Keyframe);

    // The app paints its first pictures a little after the start: wait for a quiet second.
    bool quiet = false;
    for (int i = 0; i < 30 && !quiet; ++i) {
        quiet = !client::next_video_frame(client, 1s).has_value();
    }
    ASSERT_TRUE(quiet) << "packets kept coming for a still screen";
    int packets = 0;
    for (int i = 0; i < 3; ++i) {
        packets += client::next_video_frame(client, 1s).has_value() ? 1 : 0;
    }
    EXPECT_EQ(packets, 0) << "a still screen sent packets";

    const auto app = test::find_process_of(user_->uid(), ZEPHRANE_TEST_APP);
    ASSERT_TRUE(app.has_value());
    ::kill(*app, SIGUSR1);
    auto changed = client::next_video_frame(client, 10s);
    EXPECT_TRUE(changed.has_value()) << "the change on screen was not sent";
    ASSERT_TRUE(client::close_current_session(client).has_value());
}

// The packets the capture thread has encoded, from its debug lines ("frame: N bytes").
struct EncodedPackets {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    std::uint64_t largest = 0;
};

EncodedPackets encoded_in(const std::string& log) {
    static const std::regex line("debug zephrane_server::transport: (?:key)?frame: ([0-9]+) bytes");
    EncodedPackets packets;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        const std::uint64_t size = std::stoull((*it)[1].str());
        ++packets.count;
        packets.bytes += size;
        packets.largest = std::max(packets.largest, size);
    }
    return packets;
}

// The largest buffer TCP gives a socket for receiving or sending (the last of the three
// values in net.ipv4.tcp_rmem or tcp_wmem).
std::uint64_t tcp_buffer_max(const char* name) {
    std::istringstream values(test::read_file(std::string("/proc/sys/net/ipv4/") + name));
    std::uint64_t min = 0, initial = 0, max = 0;
    values >> min >> initial >> max;
    return max;
}

// A client that stops reading holds the capture thread on the two-slot frames queue: frames
// stop being encoded and the server's memory stays flat; reading again resumes the stream.
TEST_F(SessionTest, StalledClientHoldsCaptureInsteadOfBuffering) {
    start_server("debug");
    Client client = connect();
    // A terminal printing random bytes changes the whole screen every frame; crf 0 makes
    // every packet large, so the connection's buffers fill within seconds.
    auto request = app_request("foot", {"cat", "/dev/urandom"});
    request.encoder_crf = 0;
    auto ready = client::create_session(client, request);
    ASSERT_TRUE(ready.has_value()) << ready.error().report() << server_log();
    ASSERT_TRUE(client::next_video_frame(client).has_value());

    // Stop reading. Once the socket buffers are full the capture thread waits on the frames
    // queue, and the count of encoded packets stops growing. It counts as stopped once it has
    // stood still for five times the longest pause seen while it grew (at least 2 s), so that
    // a machine that encodes slowly is not taken for a held one.
    auto encoded = [&] { return encoded_in(server_log()).count; };
    std::size_t last = encoded();
    auto last_change = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest_pause{};
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (const std::size_t count = encoded(); count != last) {
                last = count;
                longest_pause = std::max(longest_pause, now - last_change);
                last_change = now;
            }
            return now - last_change > std::max<std::chrono::steady_clock::duration>(2s, 5 * longest_pause);
        },
        120s))
        << "the server kept encoding while nobody read";
    const long rss_blocked = test::rss_kb(server_->pid());
    const std::size_t log_mark = server_log().size();

    // A chance for a server that goes on while nobody reads to show it. A held one can at most
    // fill what may still be free in the connection's buffers, the two queue slots and the
    // frame in hand; a server that buffers grows on without limit.
    std::this_thread::sleep_for(3s);
    const long rss_later = test::rss_kb(server_->pid());
    const EncodedPackets meanwhile = encoded_in(server_log().substr(log_mark));
    const std::uint64_t room =
        tcp_buffer_max("tcp_rmem") + tcp_buffer_max("tcp_wmem") + 3 * encoded_in(server_log()).largest;
    EXPECT_LE(meanwhile.bytes, room) << meanwhile.count << " packets encoded while the queue was full";
    EXPECT_LT(rss_later - rss_blocked, 8 * 1024) << "server memory grew from " << rss_blocked << " kB to "
                                                  << rss_later << " kB";

    // Draining: the frames come again and the capture thread runs on.
    const std::size_t packets_blocked = encoded();
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(client::next_video_frame(client, 30s).has_value());
    }
    EXPECT_TRUE(eventually([&] { return encoded() > packets_blocked; }, 30s));
    ASSERT_TRUE(client::close_current_session(client, 60s).has_value());
}

// What a hostile user, a clumsy app or a hung compositor can do to sessions, against the real
// server as root with --auth and two throwaway users of its own.
const std::string HARD_USER = test::unique_user_name("zph_hard_a");
constexpr const char* HARD_PASSWORD = "hard-a-pw-3";
const std::string OTHER_USER = test::unique_user_name("zph_hard_b");
constexpr const char* OTHER_PASSWORD = "hard-b-pw-5";

class HardeningTest : public SessionTest {
protected:
    // The suite's user_ is HARD_USER; other_ is the second user.
    static void SetUpTestSuite() {
        create_suite_user(HARD_USER, HARD_PASSWORD);
        other_ = std::make_unique<test::ThrowawayUser>(OTHER_USER, OTHER_PASSWORD);
    }
    static void TearDownTestSuite() {
        other_.reset();
        SessionTest::TearDownTestSuite();
    }
    // Each test closes its sessions through the server, which ends their processes.
    void TearDown() override { server_.reset(); }

    Client connect_hard() { return connect(HARD_USER, HARD_PASSWORD); }

    static inline std::unique_ptr<test::ThrowawayUser> other_;
};

// A user who replaces the socket of their own session with a symbolic link (or, with root's
// help, a hard link) to another user's compositor socket gets no picture of it: attaching
// refuses any socket but the recorded compositor's own.
TEST_F(HardeningTest, AttachNeverFollowsASwappedSocketToAnotherUsersCompositor) {
    start_server();
    Client victim = connect_hard();
    auto victim_ready = create_fixture_session(victim);
    auto victim_record = record_of(victim_ready.session_id);
    ASSERT_TRUE(victim_record.has_value());
    const fs::path victim_socket = fs::path(victim_record->runtime_dir) / victim_record->wayland_display;

    Client attacker = connect(OTHER_USER, OTHER_PASSWORD);
    auto own = create_app_session(attacker, ZEPHRANE_TEST_APP);
    auto own_record = record_of(own.session_id);
    ASSERT_TRUE(own_record.has_value());
    ASSERT_TRUE(client::detach_session(attacker).has_value());
    ASSERT_TRUE(server_->wait_for_stderr("Session " + own.session_id + " detached"));
    const fs::path own_socket = fs::path(own_record->runtime_dir) / own_record->wayland_display;
    ASSERT_EQ(own_record->runtime_dir, "/run/user/" + std::to_string(other_->uid()));

    struct Swap {
        std::string name;
        std::function<void(std::error_code&)> make;
        std::string refusal;
    };
    const std::vector<Swap> swaps = {
        {"symbolic link", [&](std::error_code& ec) { fs::create_symlink(victim_socket, own_socket, ec); },
         "refusing a symbolic link as the compositor socket"},
        {"hard link", [&](std::error_code& ec) { fs::create_hard_link(victim_socket, own_socket, ec); },
         "socket owned by uid " + std::to_string(user_->uid()) + ", expected uid " + std::to_string(other_->uid())},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        fs::remove(own_socket);
        std::error_code made;
        swap.make(made);
        ASSERT_FALSE(made) << made.message();
        Client again = connect(OTHER_USER, OTHER_PASSWORD);
        protocol::SessionAttach attach;
        attach.session_id = own.session_id;
        attach.supported_codecs = {VideoCodec::H264};
        auto attached = client::attach_session(again, attach);
        EXPECT_FALSE(attached.has_value()) << "attached through a swapped socket";
        EXPECT_TRUE(server_->wait_for_stderr("Failed to attach to compositor: wayland error: connect to compositor: "
                                             "wayland connect: " + own_socket.string() + ": " + swap.refusal))
            << server_log();
    }
    // Swapped-in names are refused outright, never connected to.
    EXPECT_FALSE(server_log().contains("Screen capturer connected to compositor")) << server_log();

    Client closer = connect(OTHER_USER, OTHER_PASSWORD);
    ASSERT_TRUE(closer.close_session(own.session_id).has_value());
    ASSERT_TRUE(client::close_current_session(victim).has_value());
}

// Closing a session, or its compositor dying, ends every program of the session, including
// those the compositor started outside its own process group (sway's exec does), which
// would otherwise run on (or spin) without it.
TEST_F(HardeningTest, ClosingOrLosingTheCompositorEndsEveryProgramOfTheSession) {
    start_server();
    for (const bool kill_compositor : {false, true}) {
        SCOPED_TRACE(kill_compositor ? "compositor killed" : "session closed");
        Client client = connect_hard();
        auto ready = create_app_session(client, "sleep", {"3600"});
        auto record = record_of(ready.session_id);
        ASSERT_TRUE(record.has_value());
        std::vector<pid_t> programs;
        ASSERT_TRUE(eventually([&] { return !(programs = processes_of(HARD_USER, "sleep")).empty(); }));
        ASSERT_EQ(programs.size(), 1u);
        const pid_t program = programs.front();
        EXPECT_NE(::getpgid(program), static_cast<pid_t>(record->compositor_pid))
            << "not in the compositor's process group";

        if (kill_compositor) {
            ASSERT_EQ(::kill(-static_cast<pid_t>(record->compositor_pid), SIGKILL), 0);
            ASSERT_TRUE(server_->wait_for_stderr("Session " + ready.session_id + " ended (compositor gone)"))
                << server_log();
        } else {
            ASSERT_TRUE(client::close_current_session(client).has_value());
            ASSERT_TRUE(server_->wait_for_stderr("Session " + ready.session_id + " closed"));
        }
        EXPECT_TRUE(eventually([&] { return !test::process_running(program); }))
            << "the session's program (pid " << program << ") runs on";
        EXPECT_TRUE(eventually([&] { return !test::process_running(static_cast<pid_t>(record->compositor_pid)); }));
        EXPECT_FALSE(record_of(ready.session_id).has_value());
    }
}

// A compositor that stops answering (SIGSTOP) ends its session like a dead one: the client
// is told, the record goes, and the compositor with its programs is ended (a stopped process
// is woken to act on the termination signal).
TEST_F(HardeningTest, AHungCompositorEndsTheSessionLikeADeadOne) {
    start_server();
    Client client = connect_hard();
    auto record = streaming_fixture_session(client);
    ASSERT_TRUE(record.has_value());
    const std::string id = record->session_id;

    ASSERT_EQ(::kill(static_cast<pid_t>(record->compositor_pid), SIGSTOP), 0);
    EXPECT_EQ(session_end_reason(client, 60s), "compositor exited");
    EXPECT_TRUE(server_log().contains("Compositor (pid " + std::to_string(record->compositor_pid) +
                                      ") did not answer for 10 s, ending capture"))
        << server_log();
    ASSERT_TRUE(server_->wait_for_stderr("Session " + id + " ended (compositor gone)"));
    EXPECT_FALSE(record_of(id).has_value());
    EXPECT_TRUE(eventually([&] { return !test::process_running(static_cast<pid_t>(record->compositor_pid)); }))
        << "the hung compositor runs on";
}

}  // namespace
}  // namespace zephrane
