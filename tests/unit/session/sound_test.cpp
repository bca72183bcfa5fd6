// Naming a session's sound resources and finding them again in pactl's module list.
#include "server/session/audio_thread.h"
#include "server/session/session_settings.h"
#include "server/session/session_sound.h"

#include <gtest/gtest.h>

#include <vector>

namespace zephrane::server {
namespace {

// The sink name is "zephrane_" plus the session id with '-' replaced by '_' (a-b-c gives
// zephrane_a_b_c), and the monitor source appends ".monitor". With a runtime dir of
// /run/user/1001, the native and capture addresses are unix sockets under its pulse directory, and
// the capture socket is named after the sink.
TEST(SessionSoundTest, NamesFollowTheSessionId) {
    EXPECT_EQ(session_sink_name("s0123456789ab"), "zephrane_s0123456789ab");
    EXPECT_EQ(session_monitor_source("s0123456789ab"), "zephrane_s0123456789ab.monitor");
    EXPECT_EQ(session_sink_name("a-b-c"), "zephrane_a_b_c");
    SoundServer server{std::nullopt, "/run/user/1001"};
    EXPECT_EQ(server.native_address(), "unix:/run/user/1001/pulse/native");
    EXPECT_EQ(session_capture_address(server, "s0123456789ab"),
              "unix:/run/user/1001/pulse/zephrane_s0123456789ab.socket");
}

// The list mimics pactl's tab-separated rows of index, module name and arguments. Only rows 17 and
// 18 belong to s0123456789ab. Rows 19 and 20 carry a longer id that merely starts the same, 21
// uses sink= rather than sink_name=, and in 22 sink_name= appears only inside another argument's
// value. The line without tabs must be skipped, not fail the parse.
TEST(SessionSoundTest, FindsExactlyTheSessionsModules) {
    const std::string list =
        "0\tmodule-device-restore\t\t\n"
        "17\tmodule-null-sink\tsink_name=zephrane_s0123456789ab sink_properties=device.description=\"Zephrane\\ "
        "s0123456789ab\"\t\n"
        "18\tmodule-native-protocol-unix\tauth-anonymous=1 "
        "socket=\"/run/user/1001/pulse/zephrane_s0123456789ab.socket\"\t\n"
        // Another session whose id starts the same way, and lookalikes in other modules.
        "19\tmodule-null-sink\tsink_name=zephrane_s0123456789abc\t\n"
        "20\tmodule-native-protocol-unix\tsocket=\"/run/user/1001/pulse/zephrane_s0123456789abc.socket\"\t\n"
        "21\tmodule-loopback\tsink=zephrane_s0123456789ab\t\n"
        "22\tmodule-null-sink\tsink_properties=x=sink_name=zephrane_s0123456789ab\t\n"
        "garbage line\n";
    // Module indexes come back as texts, in list order.
    EXPECT_EQ(session_modules_in(list, "s0123456789ab"), (std::vector<std::string>{"17", "18"}));
    EXPECT_EQ(session_modules_in(list, "s0123456789abc"), (std::vector<std::string>{"19", "20"}));
    EXPECT_TRUE(session_modules_in(list, "s000000000000").empty());
    // No input at all gives an empty result rather than an error.
    EXPECT_TRUE(session_modules_in("", "s0123456789ab").empty());
}

// The two failure kinds word their warnings differently: a missing pactl adds "audio disabled"
// after an em dash, while a failed load only prefixes pactl's own output.
TEST(SessionSoundTest, WarningsForTheTwoFailures) {
    EXPECT_EQ((SoundFailure{SoundFailure::Kind::PactlMissing, "No such file or directory"}.warning()),
              "Could not run pactl: No such file or directory \u2014 audio disabled");
    EXPECT_EQ((SoundFailure{SoundFailure::Kind::LoadFailed, "Failure: Module initialization failed"}.warning()),
              "pactl load-module failed: Failure: Module initialization failed");
}

// A single sample of 1 or -1 in the last of 1920 positions is enough to count as sound. The check
// must therefore reach the final element and treat negative samples as non-zero.
TEST(SessionSoundTest, OnlyAllZeroBlocksAreSilence) {
    std::vector<int16_t> block(1920, 0);
    EXPECT_TRUE(is_digital_silence(block));
    block[1919] = 1;
    EXPECT_FALSE(is_digital_silence(block));
    block[1919] = -1;
    EXPECT_FALSE(is_digital_silence(block));
}

TEST(SessionSoundTest, ASessionWithSoundPreparesItsSinkBeforeTheCompositor) {
    protocol::SessionCreate create;
    create.mode = protocol::SessionMode::app("foot", {});
    create.audio = true;
    auto with_sound = settings_for_create(create, std::string("alice"), {});
    const auto& start = std::get<CreateStart>(with_sound.start);
    // With audio on, the create start carries the session id as its sound session. With audio off,
    // that field stays empty.
    EXPECT_EQ(start.sound_session, with_sound.session_id);
    create.audio = false;
    auto silent = settings_for_create(create, std::nullopt, {});
    EXPECT_FALSE(std::get<CreateStart>(silent.start).sound_session.has_value());
}

}  // namespace
}  // namespace zephrane::server
