// The viewer's clipboard rule (what is sent on focus, what is put on the local clipboard,
// no echo) and its sound: real Opus packets through libopus into SDL's disk audio driver,
// which plays in real time, so packets that arrive faster than that are dropped once 100 ms
// are waiting.
#include "client/viewer/audio_player.h"
#include "client/viewer/clipboard_sync.h"
#include "support/files.h"
#include "support/polling.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

namespace zephrane::client::viewer {
namespace {

using namespace std::chrono_literals;

protocol::ClipboardData remote(const std::string& mime, const std::string& text) {
    protocol::ClipboardData data;
    data.mime_type = mime;
    data.data.assign(text.begin(), text.end());
    return data;
}

TEST(ViewerClipboard, SendsLocalChangesAndTakesRemoteOnesWithoutEcho) {
    ClipboardSync sync;
    EXPECT_EQ(sync.focus_gained(std::nullopt), std::nullopt);
    EXPECT_EQ(sync.focus_gained(""), std::nullopt);

    auto sent = sync.focus_gained("local \xC3\xA9");
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->mime_type, "text/plain");
    EXPECT_EQ(std::string(sent->data.begin(), sent->data.end()), "local \xC3\xA9");
    EXPECT_EQ(sync.focus_gained("local \xC3\xA9"), std::nullopt) << "unchanged since sent";

    EXPECT_EQ(sync.remote_changed(remote("text/plain", "from the session")), "from the session");
    EXPECT_EQ(sync.focus_gained("from the session"), std::nullopt) << "not sent back";
    EXPECT_EQ(sync.remote_changed(remote("text/plain;charset=utf-8", std::string("cut\0here", 8))), "cut");
    EXPECT_EQ(sync.remote_changed(remote("image/png", "\x89PNG")), std::nullopt);
    EXPECT_TRUE(sync.focus_gained("local \xC3\xA9").has_value()) << "the session holds other text now";
}

// Opus packets of a 440 Hz tone, 20 ms each, 48 kHz stereo.
std::vector<std::vector<uint8_t>> tone_packets(int count) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int16_t> pcm(960 * 2);
    for (int p = 0; p < count; ++p) {
        for (int i = 0; i < 960; ++i) {
            const double t = (p * 960 + i) / 48000.0;
            pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
        }
        std::vector<uint8_t> packet(4000);
        const int bytes = opus_encode(encoder, pcm.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
        EXPECT_GT(bytes, 0);
        packets.emplace_back(packet.begin(), packet.begin() + std::max(bytes, 0));
    }
    opus_encoder_destroy(encoder);
    return packets;
}

TEST(ViewerAudio, PlaysOpusAndDropsWhenBehind) {
    test::TempDir dir;
    const auto out = dir.path() / "sound.raw";
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);

    AudioPlayer player;
    auto chunk = [](std::vector<uint8_t> data, uint32_t rate = 48000, uint8_t channels = 2) {
        return protocol::AudioChunk{.timestamp_us = 0, .sample_rate = rate, .channels = channels, .data = std::move(data)};
    };
    // A second of sound at once: only about MAX_QUEUED of it is kept.
    int played = 0, dropped = 0;
    for (auto& packet : tone_packets(50)) {
        auto outcome = player.play(chunk(packet));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        (*outcome == AudioPlayer::Outcome::Played ? played : dropped)++;
        EXPECT_LE(player.queued(), AudioPlayer::MAX_QUEUED + 20ms);
    }
    EXPECT_GE(played, 5);
    EXPECT_LE(played, 10);
    EXPECT_EQ(played + dropped, 50);

    // What no decoder takes is dropped: garbage, an empty packet, rates and channel counts
    // Opus does not have; with the queue drained first, so that it is not why.
    ASSERT_TRUE(test::eventually([&] { return player.queued() == 0ms; }, 5s));
    const std::vector<uint8_t> garbage(37, 0xFF);
    EXPECT_EQ(player.play(chunk(garbage)).value(), AudioPlayer::Outcome::Dropped);
    EXPECT_EQ(player.play(chunk({})).value(), AudioPlayer::Outcome::Dropped);
    EXPECT_EQ(player.play(chunk(tone_packets(1)[0], 44100)).value(), AudioPlayer::Outcome::Dropped);
    EXPECT_EQ(player.play(chunk(tone_packets(1)[0], 48000, 7)).value(), AudioPlayer::Outcome::Dropped);
    // Once the queue has drained, sound is taken again.
    EXPECT_EQ(player.play(chunk(tone_packets(1)[0])).value(), AudioPlayer::Outcome::Played);

    // The device played real sound: the disk driver's file holds samples that are not silent.
    constexpr std::size_t ENOUGH_SAMPLES = 48000 / 5;  // 100 ms of stereo sound
    EXPECT_TRUE(test::eventually([&] { return test::read_file(out).size() > ENOUGH_SAMPLES * 2; }, 5s));
    std::ifstream file(out, std::ios::binary);
    std::vector<int16_t> samples(48000);
    file.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    samples.resize(static_cast<std::size_t>(file.gcount()) / 2);
    EXPECT_GT(samples.size(), ENOUGH_SAMPLES);
    int loudest = 0;
    for (int16_t sample : samples) {
        loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
    }
    EXPECT_GT(loudest, 2000);
}

}  // namespace
}  // namespace zephrane::client::viewer
