// Pure rules of the session runtime: request → settings, resize clamping, client input →
// input commands.
#include "server/registry/registry.h"
#include "server/session/input_command.h"
#include "server/session/session_settings.h"

#include <gtest/gtest.h>

namespace zephrane::server {
namespace {

using protocol::VideoCodec;

// Quality is expected to stay within 1..100: 0 is raised to 1, and 101 or 255 are lowered to 100,
// while values already inside pass unchanged.
TEST(SessionSettings, QualityAndResizeAreClamped) {
    struct {
        uint8_t given, expected;
    } qualities[] = {{0, 1}, {1, 1}, {50, 50}, {100, 100}, {101, 100}, {255, 100}};
    for (auto [given, expected] : qualities) {
        EXPECT_EQ(clamp_quality(given), expected) << int(given);
    }
    // Each axis is clamped on its own between 320x240 and 7680x4320. For example, {0, 5000} raises
    // the width to 320 and lowers the height to 4320, and 100x100 becomes 320x240.
    struct {
        uint32_t w, h;
        ResizeRequest expected;
    } sizes[] = {
        {100, 100, {320, 240}},      {10000, 10000, {7680, 4320}}, {320, 240, {320, 240}},
        {7680, 4320, {7680, 4320}}, {1920, 1080, {1920, 1080}},   {0, 5000, {320, 4320}},
    };
    // The streamed "w x h" text names the failing case, since the loop body is shared.
    for (auto [w, h, expected] : sizes) {
        EXPECT_EQ(clamp_resize(w, h), expected) << w << "x" << h;
    }
}

// A create request is expected to clamp quality 0 up to 1 and to treat empty desktop_shell and
// preset texts as absent. An empty codec list expands to every codec in preference order, and the
// owner also becomes the isolation user.
TEST(SessionSettings, CreateRequest) {
    protocol::SessionCreate create;
    create.mode = protocol::SessionMode::app("foot", {"-e", "htop"});
    create.width = 1024;
    create.height = 768;
    create.quality = 0;
    create.audio = true;
    create.desktop_shell = "";
    create.encoder_preset = "";
    create.encoder_extra_params = "tune=1";
    create.encoder_crf = 0;
    create.supported_codecs = {};

    // The third argument is passed empty in every call in this test.
    auto settings = settings_for_create(create, std::string("alice"), {});
    // The session id is generated, not taken from the request, so only its validity under the
    // registry's rule is checked.
    EXPECT_TRUE(registry::is_valid_session_id(settings.session_id)) << settings.session_id;
    // The mode text names only the command "foot", not its arguments "-e htop".
    EXPECT_EQ(settings.mode_text, "app: foot");
    EXPECT_EQ(settings.width, 1024u);
    EXPECT_EQ(settings.height, 768u);
    EXPECT_EQ(settings.quality, 1);
    EXPECT_TRUE(settings.audio);
    EXPECT_EQ(settings.codecs, VideoCodec::all_preferred()) << "an empty list means every codec";
    EXPECT_EQ(codec_list_text(settings.codecs), "[Av1, Vp9, Vp8, H265, H264]");
    EXPECT_EQ(settings.tuning.preset, std::nullopt) << "empty text counts as absent";
    EXPECT_EQ(settings.tuning.extra_params, "tune=1");
    // crf 0 is kept as 0, unlike quality 0, which is clamped up.
    EXPECT_EQ(settings.tuning.crf, 0);
    EXPECT_EQ(settings.owner, "alice");
    ASSERT_TRUE(settings.is_create());
    // std::get would throw if start held an AttachStart; the ASSERT above stops the test before
    // that.
    const auto& start = std::get<CreateStart>(settings.start);
    EXPECT_EQ(start.mode, create.mode);
    EXPECT_EQ(start.desktop_shell, std::nullopt);
    EXPECT_EQ(start.isolation_user, "alice");
    // The log path is derived from the generated id, so it is compared through registry::log_path
    // instead of a fixed text.
    EXPECT_EQ(start.log_path, registry::log_path(settings.session_id));

    // Without an owner, a second call still gets a fresh id, and both owner and isolation user
    // stay empty.
    auto anonymous = settings_for_create(create, std::nullopt, {});
    EXPECT_NE(anonymous.session_id, settings.session_id);
    EXPECT_EQ(anonymous.owner, std::nullopt);
    EXPECT_EQ(std::get<CreateStart>(anonymous.start).isolation_user, std::nullopt);
}

// Attaching takes mode, size, compositor pid, display and runtime dir from the registry record,
// but quality, audio, preset and codecs from the request. Here the record says audio false and the
// request says true, and the result is true; quality 255 clamps to 100.
TEST(SessionSettings, AttachRequestTakesTheRecord) {
    registry::SessionRecord record{
        .session_id = "s00112233aabb", .compositor_pid = 4242, .wayland_display = "wayland-3",
        .mode = "desktop", .width = 1280, .height = 720, .created_at_unix = 5, .audio = false,
        .owner = std::string("bob"), .runtime_dir = "/run/user/1001"};
    protocol::SessionAttach attach;
    attach.session_id = "s00112233aabb";
    attach.quality = 255;
    attach.encoder_preset = "fast";
    attach.supported_codecs = {VideoCodec::H264};
    attach.audio = true;

    auto settings = settings_for_attach(attach, record);
    EXPECT_EQ(settings.session_id, "s00112233aabb");
    EXPECT_EQ(settings.mode_text, "desktop");
    EXPECT_EQ(settings.width, 1280u);
    EXPECT_EQ(settings.height, 720u);
    EXPECT_EQ(settings.quality, 100);
    EXPECT_TRUE(settings.audio);
    EXPECT_EQ(settings.tuning.preset, "fast");
    // A non-empty codec list is kept as given, not expanded to every codec.
    EXPECT_EQ(settings.codecs, std::vector<VideoCodec>{VideoCodec::H264});
    ASSERT_FALSE(settings.is_create());
    const auto& start = std::get<AttachStart>(settings.start);
    // The record's wayland_display becomes the socket name the attach start uses.
    EXPECT_EQ(start.socket_name, "wayland-3");
    EXPECT_EQ(start.runtime_dir, "/run/user/1001");
    EXPECT_EQ(start.compositor_pid, 4242u);
}

// Each client message maps to at most one input command. A key Repeat maps to a key that is not
// pressed, and MouseMove gains the 800x600 passed to input_command_for as its last two fields.
// Ping and QualityHint give no command.
TEST(InputCommands, FromClientMessages) {
    using protocol::ButtonState;
    using protocol::KeyState;
    struct {
        protocol::Message message;
        std::optional<InputCommand> expected;
    } cases[] = {
        {protocol::KeyEvent{.scancode = 30, .state = KeyState::Pressed}, InputCommand{InputCommand::Key{30, true}}},
        {protocol::KeyEvent{.scancode = 30, .state = KeyState::Released}, InputCommand{InputCommand::Key{30, false}}},
        {protocol::KeyEvent{.scancode = 30, .state = KeyState::Repeat}, InputCommand{InputCommand::Key{30, false}}},
        {protocol::TextInput{"h\u00e9"}, InputCommand{InputCommand::Text{"h\u00e9"}}},
        {protocol::MouseMove{.x = 10.5, .y = 20}, InputCommand{InputCommand::MouseMove{10.5, 20, 800, 600}}},
        {protocol::MouseButton{272, ButtonState::Pressed}, InputCommand{InputCommand::MouseButton{272, true}}},
        {protocol::MouseButton{272, ButtonState::Released}, InputCommand{InputCommand::MouseButton{272, false}}},
        {protocol::MouseScroll{1.5, -2}, InputCommand{InputCommand::MouseScroll{1.5, -2}}},
        {protocol::Ping{1}, std::nullopt},
        {protocol::QualityHint{}, std::nullopt},
    };
    for (const auto& [message, expected] : cases) {
        // variant_name labels which case failed, since the messages differ only by type.
        EXPECT_EQ(input_command_for(message, 800, 600), expected) << message.variant_name();
    }
}

}  // namespace
}  // namespace zephrane::server
