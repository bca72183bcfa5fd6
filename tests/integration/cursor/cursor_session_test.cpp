// The cursor paths of a whole session on the real sway the server picks by itself, which
// offers no ext image-capture: the cursor shape is reported unavailable once by each of its
// two clients and the session streams on; a client asking for the cursor in the video gets it
// there. The server runs as root with --auth, so sway runs as a throwaway user.
#include "client/client.h"
#include "client/session/session.h"
#include "client/session/video_stream.h"
#include "support/polling.h"
#include "support/process.h"
#include "support/session_server.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"
#include "support/user_suite.h"
#include "test_app_pattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace zephrane {
namespace {

using namespace std::chrono_literals;
using client::Client;

const std::string USER_NAME = test::unique_user_name("zph_cur_it");
constexpr const char* USER_PASSWORD = "cursor-it-pw-3";
constexpr uint32_t WIDTH = 1280;
constexpr uint32_t HEIGHT = 720;
// The pointer is put in the middle of the top-left quadrant, away from the pattern's borders.
constexpr uint32_t POINTER_X = WIDTH / 4;
constexpr uint32_t POINTER_Y = HEIGHT / 4;

// Pixels in the box right and below (x, y), where an arrow cursor with its hot spot at its tip
// is drawn, that are far from the app's pattern colour there.
int pixels_off_pattern(const RgbaFrame& picture, uint32_t x, uint32_t y) {
    int off = 0;
    for (uint32_t row = y; row < y + 16 && row < picture.height; ++row) {
        for (uint32_t column = x; column < x + 16 && column < picture.width; ++column) {
            const auto want = test::test_app_pattern_rgb(column, row, picture.width, picture.height, 0);
            const uint8_t* got = &picture.data[(size_t{row} * picture.width + column) * 4];
            if (std::abs(got[0] - want.r) + std::abs(got[1] - want.g) + std::abs(got[2] - want.b) > 120) {
                ++off;
            }
        }
    }
    return off;
}

class CursorSessionTest : public test::ThrowawayUserSuite {
protected:
    static void SetUpTestSuite() { create_suite_user(USER_NAME, USER_PASSWORD); }

    void start_server() {
        server_ = test::start_session_server(
            {test::built_binary("zephrane-server").string(), "--port", std::to_string(port_), "--auth"},
            {.runtime_dir = runtime_.path(), .log_dir = logs_.path()});
    }

    test::TempDir runtime_;
    test::TempDir logs_;
    uint16_t port_ = test::free_tcp_port();
    std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(CursorSessionTest, WithoutCursorCaptureTheSessionStreamsAndDrawsTheCursorIntoTheVideo) {
    start_server();
    Client client = test::connect_and_log_in(port_, USER_NAME, USER_PASSWORD);
    protocol::SessionCreate request;
    request.mode = protocol::SessionMode::app(ZEPHRANE_TEST_APP, {});
    request.width = WIDTH;
    request.height = HEIGHT;
    request.supported_codecs = {protocol::VideoCodec::H264};
    auto ready = client::create_session(client, request);
    ASSERT_TRUE(ready.has_value()) << ready.error().report() << server_->stderr_text();

    // Each client of the cursor says once that there is no cursor shape; the watch then ends.
    ASSERT_TRUE(server_->wait_for_stderr("client-side cursor mode will fall back to its generic placeholder"))
        << server_->stderr_text();
    // The session streams: its first picture decodes (a still screen sends nothing more).
    client::VideoStream stream(client);
    auto first = stream.next_picture();
    ASSERT_TRUE(first.has_value()) << first.error().report() << server_->stderr_text();
    const std::string missing =
        "(no ext_output_image_capture_source_manager_v1 global (compositor lacks staging cursor-capture support))";
    const std::string log = server_->stderr_text();
    EXPECT_EQ(test::count_of(log, "Cursor shape capture unavailable " + missing +
                                " - client-side cursor mode will show a generic placeholder instead of the real shape"),
              1u)
        << log;
    EXPECT_EQ(test::count_of(log, "Cursor shape capture unavailable " + missing +
                                " - client-side cursor mode will fall back to its generic placeholder"),
              1u)
        << log;
    EXPECT_EQ(test::count_of(log, "Cursor shape capture unavailable"), 2u) << log;
    EXPECT_FALSE(log.contains("Cursor shape watch started")) << log;
    EXPECT_FALSE(log.contains("Cursor shape watch thread exiting")) << "the watch never started: " << log;
    EXPECT_TRUE(log.contains("  Cursor shape sync: client-side-cursor mode only (ext-image-copy-capture-v1)"));

    // Client-side mode asked for explicitly: the session goes on without cursor updates. (sway
    // 1.7 headless draws its software cursor into every screencopy frame whatever the overlay
    // flag says, so the pictures are checked in server-side mode only.)
    // sway shows a cursor once a pointer device exists: the session's virtual pointer.
    protocol::Message move = protocol::MouseMove{.x = POINTER_X, .y = POINTER_Y, .absolute = true};
    ASSERT_TRUE(client.connection().send(move).has_value());
    ASSERT_TRUE(client.connection().send(protocol::CursorMode{{false}}).has_value());
    ASSERT_TRUE(server_->wait_for_stderr("Cursor mode: client-side (local render)"));

    // Server-side: the pointer is drawn into the pictures; away from it the pattern stays.
    ASSERT_TRUE(client.connection().send(protocol::CursorMode{{true}}).has_value());
    ASSERT_TRUE(server_->wait_for_stderr("Cursor mode: server-side (in frame)"));
    int off = 0;
    for (int attempt = 0; attempt < 30 && off == 0; ++attempt) {
        auto picture = stream.next_picture();
        ASSERT_TRUE(picture.has_value()) << picture.error().report();
        ASSERT_EQ(picture->width, WIDTH);
        off = pixels_off_pattern(*picture, POINTER_X, POINTER_Y);
        EXPECT_EQ(pixels_off_pattern(*picture, WIDTH / 4, HEIGHT * 3 / 4), 0) << "no cursor there";
    }
    EXPECT_GT(off, 10) << "the cursor shows in the video";
    EXPECT_FALSE(server_->stderr_text().contains("Failed to send cursor update"));

    ASSERT_TRUE(client::close_current_session(client).has_value());
    EXPECT_TRUE(server_->wait_for_stderr("Session " + ready->session_id + " closed"));
}

}  // namespace
}  // namespace zephrane
