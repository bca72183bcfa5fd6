// Input into whole sessions through the real server: keys, pointer, scroll and text reach
// real applications in the compositor the server picks (sway here; the packaged cage, which
// lacks virtual input, where forced), run as a throwaway user. Observers: the fixture
// app (logs every input event as a JSON line), a terminal running cat > FILE, and wev.
//
// Every compositor a test starts is ended by its process group (from the session record),
// and programs that outlive their compositor by their recorded process id.
#include "client/client.h"
#include "client/session/session.h"
#include "client/session/video_stream.h"
#include "server/registry/registry.h"
#include "support/app_events.h"
#include "support/files.h"
#include "support/polling.h"
#include "support/process.h"
#include "support/session_server.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"
#include "support/typing.h"
#include "support/user_suite.h"
#include "test_app_pattern.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zephrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::Client;
using test::count_of;
using test::AppEvents;
using test::eventually;
using test::read_file;
using protocol::ButtonState;
using protocol::KeyState;
using protocol::VideoCodec;

const std::string USER_NAME = test::unique_user_name("zph_inp_it");
constexpr const char* USER_PASSWORD = "input-it-pw-3";
constexpr uint32_t KEY_A = 30;
constexpr uint32_t KEY_B = 48;
constexpr uint32_t KEY_LEFTSHIFT = 42;
constexpr uint32_t BUTTON_LEFT = 0x110;

// The lines since the mark that contain `part`.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        if (line.contains(part)) {
            found.push_back(line);
        }
    }
    return found;
}

class InputTest : public test::ThrowawayUserSuite {
protected:
    static void SetUpTestSuite() { create_suite_user(USER_NAME, USER_PASSWORD); }

    void SetUp() override {
        // The session's programs run as the user and write their observations here.
        ASSERT_EQ(::chown(files_.path().c_str(), user_->uid(), user_->gid()), 0);
    }

    void TearDown() override {
        for (const auto& pid_file : pid_files_) {
            const std::string pid = read_file(pid_file);
            if (!pid.empty() && std::atoi(pid.c_str()) > 1) {
                ::kill(std::atoi(pid.c_str()), SIGKILL);
            }
        }
        // Compositors outlive the server by design; end the ones this test started.
        for (const auto& record : test::session_records(runtime_.path())) {
            if (record.compositor_pid > 1) {
                ::kill(-static_cast<pid_t>(record.compositor_pid), SIGKILL);
            }
        }
        server_.reset();
    }

    // The server as root with --auth: compositors run as the authenticated user.
    void start_server(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {test::built_binary("zephrane-server").string(), "--port",
                                         std::to_string(port_), "--auth"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        server_ = test::start_session_server(
            argv, {.runtime_dir = runtime_.path(), .log_dir = logs_.path(), .log_level = "debug"});
    }

    Client connect() { return test::connect_and_log_in(port_, USER_NAME, USER_PASSWORD); }

    protocol::SessionReady create(Client& client, std::string command, std::vector<std::string> args) {
        protocol::SessionCreate request;
        request.mode = protocol::SessionMode::app(std::move(command), std::move(args));
        request.width = 1280;
        request.height = 720;
        request.supported_codecs = {VideoCodec::H264};
        auto ready = client::create_session(client, request);
        EXPECT_TRUE(ready.has_value()) << (ready ? "" : ready.error().report()) << server_log();
        return ready.value_or(protocol::SessionReady{});
    }

    // A session showing the fixture app, which logs to the returned events once it has its
    // window and the keyboard focus.
    std::pair<protocol::SessionReady, AppEvents> create_app_session(Client& client) {
        AppEvents events(files_.path() / "events.jsonl");
        auto ready = create(client, "env",
                            {std::string(test::TEST_APP_EVENTS_ENV) + "=" + events.path().string(), ZEPHRANE_TEST_APP});
        EXPECT_TRUE(events.wait_for({"\"type\":\"keyboard_enter\""}));
        EXPECT_TRUE(server_->wait_for_stderr("Input injector ready")) << server_log();
        return {ready, std::move(events)};
    }

    // Moves the pointer onto the app, which sees it as pointer_enter or motion.
    void enter_pointer(Client& client, AppEvents& events) {
        events.mark();
        send(client, protocol::MouseMove{.x = 7, .y = 9, .absolute = true});
        ASSERT_TRUE(events.wait_for({"\"x\":7.000,\"y\":9.000"}));
    }

    static void send(Client& client, protocol::Message message) {
        auto sent = client.connection().send(std::move(message));
        ASSERT_TRUE(sent.has_value()) << sent.error().report();
    }
    static void send_key(Client& client, uint32_t code, KeyState state) {
        send(client, protocol::KeyEvent{.scancode = code, .keysym = 0, .state = state, .modifiers = 0});
    }
    static void send_button(Client& client, uint32_t button, ButtonState state) {
        send(client, protocol::MouseButton{.button = button, .state = state});
    }

    // A shell script the session runs as its application.
    fs::path script(const std::string& name, const std::string& body) {
        return test::write_shared_script(files_.path(), name, body);
    }

    test::ProcessResult run_client_tool(std::vector<std::string> args) {
        std::vector<std::string> argv = {test::built_binary("zephrane-client").string(), "-p", std::to_string(port_),
                                         "-u", USER_NAME};
        argv.insert(argv.end(), args.begin(), args.end());
        test::SpawnOptions options;
        options.env = {std::string("ZEPHRANE_PASSWORD=") + USER_PASSWORD};
        return test::run_process(argv, options, 120s);
    }

    std::string server_log() const { return server_ ? server_->stderr_text() : std::string(); }

    test::TempDir runtime_;
    test::TempDir logs_;
    test::TempDir files_;
    std::vector<fs::path> pid_files_;
    uint16_t port_ = test::free_tcp_port();
    std::unique_ptr<test::ChildProcess> server_;
};

// Text lands byte for byte in a terminal: non-ASCII letters, an emoji, a tab and a line
// feed; then a text of 241 distinct characters, which takes two keymaps.
TEST_F(InputTest, TextArrivesByteExactInATerminal) {
    start_server();
    Client client = connect();
    const fs::path typed = files_.path() / "typed.txt";
    const fs::path started = files_.path() / "started";
    const auto shell = script("cat.sh", "touch '" + started.string() + "'\nexec cat > '" + typed.string() + "'\n");
    auto ready = create(client, "foot", {"sh", shell.string()});
    ASSERT_FALSE(ready.session_id.empty());
    ASSERT_TRUE(eventually([&] { return fs::exists(started); })) << server_log();
    ASSERT_TRUE(server_->wait_for_stderr("Input injector ready")) << server_log();
    const auto mark = test::type_until_focused(typed, [&](const std::string& line) {
        send(client, protocol::TextInput{line + "\n"});
    });
    ASSERT_TRUE(mark.has_value()) << "got [" << read_file(typed) << "]\n" << server_log();
    auto typed_since_mark = [&] { return read_file(typed).substr(*mark); };

    const std::string first = "h\xC3\xA9llo w\xC3\xB6rld \xF0\x9F\x98\x80\tend\n";
    send(client, protocol::TextInput{first});
    EXPECT_TRUE(eventually([&] { return typed_since_mark() == first; })) << "got [" << typed_since_mark() << "]\n"
                                                                         << server_log();

    // U+0100 to U+01F0 are 241 printable letters of two bytes each.
    std::string second;
    for (uint32_t c = 0x100; c <= 0x1F0; ++c) {
        second += static_cast<char>(0xC0 | (c >> 6));
        second += static_cast<char>(0x80 | (c & 0x3F));
    }
    second += "\n";
    send(client, protocol::TextInput{second});
    EXPECT_TRUE(eventually([&] { return typed_since_mark() == first + second; }, 60s))
        << "got [" << typed_since_mark() << "]";
    const std::string log = server_log();
    EXPECT_TRUE(log.contains("Text received: 18 chars")) << log;
    EXPECT_TRUE(log.contains("Text inject: 242 chars in 2 keymap chunk(s)")) << log;
    ASSERT_TRUE(client::close_current_session(client, 60s).has_value());
}

// Keys, motion, buttons and scroll arrive as the events the protocol promises: positions at
// the corners, outside the frame clamped to its edge, non-finite positions dropped, and
// only scroll amounts above the threshold sent.
TEST_F(InputTest, KeysPointerAndScrollReachTheApp) {
    start_server();
    Client client = connect();
    auto [ready, events] = create_app_session(client);
    ASSERT_EQ(ready.width, 1280u);
    enter_pointer(client, events);

    events.mark();
    send_key(client, KEY_A, KeyState::Pressed);
    send_key(client, KEY_A, KeyState::Repeat);  // forwarded as a release
    EXPECT_TRUE(events.wait_for({"\"type\":\"key\"", "\"key\":30", "\"pressed\"", "\"utf8\":\"a\""}));
    EXPECT_TRUE(events.wait_for({"\"type\":\"key\"", "\"key\":30", "\"released\""}));

    const struct {
        double x, y;
        const char* seen;
    } moves[] = {
        {0, 0, "\"x\":0.000,\"y\":0.000"},          {1279, 719, "\"x\":1279.000,\"y\":719.000"},
        {100.75, 200.25, "\"x\":100.000,\"y\":200.000"}, {-50, 5000, "\"x\":0.000,\"y\":719.000"},
        {1e12, -3, "\"x\":1279.000,\"y\":0.000"},   {640, 360, "\"x\":640.000,\"y\":360.000"},
    };
    for (const auto& move : moves) {
        events.mark();
        send(client, protocol::MouseMove{.x = move.x, .y = move.y, .absolute = true});
        EXPECT_TRUE(events.wait_for({"\"type\":\"motion\"", move.seen})) << move.x << "," << move.y;
    }

    // Non-finite positions are dropped: the next event the app sees is the button.
    events.mark();
    send(client, protocol::MouseMove{.x = std::nan(""), .y = 10, .absolute = true});
    send(client, protocol::MouseMove{.x = 10, .y = INFINITY, .absolute = true});
    send_button(client, BUTTON_LEFT, ButtonState::Pressed);
    send_button(client, BUTTON_LEFT, ButtonState::Released);
    ASSERT_TRUE(events.wait_for({"\"type\":\"button\"", "\"button\":272", "\"released\""}));
    auto lines = events.since_mark();
    EXPECT_TRUE(lines_with(lines, "\"motion\"").empty()) << lines.front();
    ASSERT_EQ(lines_with(lines, "\"button\"").size(), 2u);
    EXPECT_TRUE(lines_with(lines, "\"button\"")[0].contains("\"pressed\""));
    EXPECT_TRUE(server_->wait_for_stderr("Pointer motion dropped: position (nan, 10) is not finite"));
    EXPECT_TRUE(server_->wait_for_stderr("Pointer motion dropped: position (10, inf) is not finite"));

    // Scroll: each axis only above 0.001 in magnitude.
    events.mark();
    send(client, protocol::MouseScroll{.dx = 0.0005, .dy = 3.0});
    send(client, protocol::MouseScroll{.dx = 2.0, .dy = 0.0});
    send(client, protocol::MouseScroll{.dx = -0.0009, .dy = 0.0009});
    send(client, protocol::MouseScroll{.dx = 0.0, .dy = -1.5});
    ASSERT_TRUE(events.wait_for({"\"type\":\"axis\"", "\"value\":-1.500"}));
    lines = lines_with(events.since_mark(), "\"type\":\"axis\"");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].contains("\"vertical\",\"value\":3.000")) << lines[0];
    EXPECT_TRUE(lines[1].contains("\"horizontal\",\"value\":2.000")) << lines[1];
    EXPECT_TRUE(lines[2].contains("\"vertical\",\"value\":-1.500")) << lines[2];

    ASSERT_TRUE(client::close_current_session(client, 60s).has_value());
}

// A held Shift does not upper-case typed text, and is held again afterwards.
TEST_F(InputTest, HeldShiftIsLiftedWhileTypingAndRestored) {
    start_server();
    Client client = connect();
    auto [ready, events] = create_app_session(client);
    events.mark();
    send_key(client, KEY_LEFTSHIFT, KeyState::Pressed);
    send(client, protocol::TextInput{"ab"});
    send_key(client, KEY_A, KeyState::Pressed);
    send_key(client, KEY_A, KeyState::Released);
    send_key(client, KEY_LEFTSHIFT, KeyState::Released);
    ASSERT_TRUE(events.wait_for({"\"type\":\"key\"", "\"key\":42", "\"released\""}));

    std::vector<std::string> typed;
    for (const auto& line : lines_with(events.since_mark(), "\"type\":\"key\"")) {
        if (line.contains("\"pressed\"") && !line.contains("\"key\":42")) {
            typed.push_back(line.substr(line.find("\"utf8\":")));
        }
    }
    EXPECT_EQ(typed, (std::vector<std::string>{"\"utf8\":\"a\"}", "\"utf8\":\"b\"}", "\"utf8\":\"A\"}"}))
        << ::testing::PrintToString(events.since_mark());
    const auto modifiers = lines_with(events.since_mark(), "\"type\":\"modifiers\"");
    ASSERT_GE(modifiers.size(), 3u);
    EXPECT_TRUE(modifiers.front().contains("\"depressed\":1"));
    EXPECT_TRUE(modifiers.back().contains("\"depressed\":0"));
    ASSERT_TRUE(client::close_current_session(client, 60s).has_value());
}

// Detaching with Shift and the left button held releases both; after attaching again a key
// types unshifted and the button goes down and up normally.
TEST_F(InputTest, DetachReleasesHeldKeysAndButtons) {
    start_server();
    Client first = connect();
    auto [ready, events] = create_app_session(first);
    enter_pointer(first, events);
    events.mark();
    send_key(first, KEY_LEFTSHIFT, KeyState::Pressed);
    send_button(first, BUTTON_LEFT, ButtonState::Pressed);
    ASSERT_TRUE(events.wait_for({"\"type\":\"button\"", "\"pressed\""}));
    ASSERT_TRUE(events.wait_for({"\"type\":\"modifiers\"", "\"depressed\":1"}));

    events.mark();
    ASSERT_TRUE(client::detach_session(first).has_value());
    ASSERT_TRUE(server_->wait_for_stderr("Session " + ready.session_id + " detached")) << server_log();
    EXPECT_TRUE(events.wait_for({"\"type\":\"key\"", "\"key\":42", "\"released\""}));
    EXPECT_TRUE(events.wait_for({"\"type\":\"button\"", "\"button\":272", "\"released\""}));
    EXPECT_TRUE(events.wait_for({"\"type\":\"modifiers\"", "\"depressed\":0"}));

    Client second = connect();
    protocol::SessionAttach attach;
    attach.session_id = ready.session_id;
    attach.supported_codecs = {VideoCodec::H264};
    auto again = client::attach_session(second, attach);
    ASSERT_TRUE(again.has_value()) << again.error().report() << server_log();
    // Sent at once: what comes before the new injector is connected waits for it, in order.
    events.mark();
    send_key(second, KEY_B, KeyState::Pressed);
    send_key(second, KEY_B, KeyState::Released);
    send(second, protocol::MouseMove{.x = 20, .y = 30, .absolute = true});
    send_button(second, BUTTON_LEFT, ButtonState::Pressed);
    send_button(second, BUTTON_LEFT, ButtonState::Released);
    EXPECT_TRUE(events.wait_for({"\"type\":\"key\"", "\"key\":48", "\"pressed\"", "\"utf8\":\"b\""})) << ::testing::PrintToString(events.lines());
    EXPECT_TRUE(events.wait_for({"\"type\":\"button\"", "\"button\":272", "\"released\""}));
    const auto buttons = lines_with(events.since_mark(), "\"type\":\"button\"");
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_TRUE(buttons[0].contains("\"pressed\""));
    ASSERT_TRUE(client::close_current_session(second, 60s).has_value());
}

// A text beyond the bound is refused with a warning; the thread goes on with the next input.
TEST_F(InputTest, OversizedTextIsRefused) {
    start_server();
    Client client = connect();
    auto [ready, events] = create_app_session(client);
    events.mark();
    send(client, protocol::TextInput{std::string(64 * 1024 + 1, 'x')});
    send_key(client, KEY_B, KeyState::Pressed);
    send_key(client, KEY_B, KeyState::Released);
    EXPECT_TRUE(events.wait_for({"\"type\":\"key\"", "\"key\":48", "\"released\""}));
    EXPECT_TRUE(lines_with(events.since_mark(), "\"key\":1,").empty()) << "none of the text was typed";
    EXPECT_TRUE(server_log().contains("Text input refused: 65537 bytes exceed the limit of 65536 bytes"))
        << server_log();
    ASSERT_TRUE(client::close_current_session(client, 60s).has_value());
}

// A compositor that dies while text is being typed: the injection fails and is logged, the
// held key cannot be released any more (logged too), and the session ends as usual.
TEST_F(InputTest, CompositorDeathDuringTextIsLoggedAndTheSessionEnds) {
    start_server();
    Client client = connect();
    auto [ready, events] = create_app_session(client);
    send_key(client, KEY_LEFTSHIFT, KeyState::Pressed);
    // Long enough to be still typing when the compositor goes.
    send(client, protocol::TextInput{std::string(20000, 'x')});
    ASSERT_TRUE(events.wait_for({"\"type\":\"key\"", "\"utf8\":\"x\""}));
    const auto record = test::session_record(runtime_.path(), ready.session_id);
    ASSERT_TRUE(record.has_value());
    ASSERT_EQ(::kill(-static_cast<pid_t>(record->compositor_pid), SIGKILL), 0);
    ASSERT_TRUE(server_->wait_for_stderr("Session " + ready.session_id + " ended (compositor gone)", 60s))
        << server_log();
    const std::string log = server_log();
    EXPECT_TRUE(log.contains("Text injection failed: failed to inject: flush: ")) << log;
    EXPECT_TRUE(log.contains("Releasing held input failed: failed to inject: flush: ")) << log;
    EXPECT_EQ(count_of(log, "Input thread exiting"), 1u);
}

// The packaged cage offers no virtual keyboard or pointer: the injector's error is logged
// once and the session goes on streaming, input or not (the app's picture keeps changing, so
// there is something to stream).
TEST_F(InputTest, CompositorWithoutVirtualInputKeepsStreaming) {
    start_server({"--app-compositor", "cage"});
    Client client = connect();
    auto ready = create(client, "env", {std::string(test::TEST_APP_ANIMATE_ENV) + "=30", ZEPHRANE_TEST_APP});
    ASSERT_FALSE(ready.session_id.empty());
    ASSERT_TRUE(server_->wait_for_stderr("Failed to create input injector: missing global: ")) << server_log();
    client::VideoStream stream(client);
    for (int i = 0; i < 5; ++i) {
        send_key(client, KEY_A, KeyState::Pressed);
        send_key(client, KEY_A, KeyState::Released);
        send(client, protocol::MouseMove{.x = 10.0 * i, .y = 10, .absolute = true});
        send(client, protocol::TextInput{"abc"});
        auto received = stream.next();
        ASSERT_TRUE(received.has_value()) << received.error().report() << server_log();
    }
    auto picture = stream.next_picture();
    ASSERT_TRUE(picture.has_value()) << picture.error().report();
    EXPECT_EQ(count_of(server_log(), "Failed to create input injector"), 1u) << server_log();
    EXPECT_EQ(count_of(server_log(), "Input injector ready"), 0u);
    ASSERT_TRUE(client::close_current_session(client, 60s).has_value());
}

// zephrane-client: a command typed into a foot session runs.
TEST_F(InputTest, ClientToolTypesACommandIntoFoot) {
    start_server();
    const fs::path made = files_.path() / "x";
    auto run = run_client_tool({"create", "--codec", "h264", "--app", "foot", "--arg", "/bin/sh", "wait", "3000", "type",
                                "echo hi > " + made.string(), "key", "Return", "wait", "1000", "close"});
    ASSERT_EQ(run.status, 0) << run.out << run.err << server_log();
    EXPECT_TRUE(run.out.contains("Closed session")) << run.out;
    EXPECT_TRUE(eventually([&] { return read_file(made) == "hi\n"; })) << server_log();
}

// zephrane-client: wev, an independent Wayland event viewer, sees the keys, motion, buttons
// and axes sent by the input actions.
TEST_F(InputTest, ClientToolInputReachesWev) {
    start_server();
    const fs::path pid_file = files_.path() / "wev.pid";
    const fs::path output = files_.path() / "wev.log";
    pid_files_.push_back(pid_file);
    const auto wev = script("wev.sh", "echo $$ > '" + pid_file.string() + "'\nexec stdbuf -oL wev > '" +
                                          output.string() + "' 2>&1\n");
    auto run = run_client_tool({"create", "--codec", "h264", "--app", "sh", "--arg", wev.string(), "wait", "3000", "key", "shift+a",
                                "ctrl+c", "move", "300", "200", "click", "400", "300", "right", "scroll", "0", "5",
                                "wait", "1000", "close"});
    ASSERT_EQ(run.status, 0) << run.out << run.err << server_log();
    const std::string seen = read_file(output);
    EXPECT_TRUE(seen.contains("sym: A")) << seen;
    EXPECT_TRUE(seen.contains("sym: Control_L")) << seen;
    EXPECT_TRUE(seen.contains("sym: c")) << seen;
    EXPECT_TRUE(seen.contains("wl_pointer] motion")) << seen;
    EXPECT_TRUE(seen.contains("button: 273")) << seen;
    EXPECT_TRUE(seen.contains("wl_pointer] axis")) << seen;
    EXPECT_TRUE(seen.contains("value: 5.0")) << seen;
}

}  // namespace
}  // namespace zephrane
