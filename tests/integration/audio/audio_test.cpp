// A session's sound through the real server: zephrane-server as root with --auth, sessions
// of a throwaway user on the compositor the server picks (sway here), the user's real
// PulseAudio daemon in the user's runtime directory, tones played by paplay inside the
// session, and the AudioChunks decoded with libopus.
#include "client/client.h"
#include "client/session/session.h"
#include "server/registry/registry.h"
#include "support/polling.h"
#include "support/process.h"
#include "support/session_server.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"
#include "support/tone.h"
#include "support/user_suite.h"
#include "test_app_pattern.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zephrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::Client;
using test::count_of;
using test::eventually;

const std::string USER_NAME = test::unique_user_name("zph_aud_it");
constexpr const char* USER_PASSWORD = "aud-it-pw-4";
// Waiting for a tone: the first second of it (50 chunks of 20 ms), within a bound that leaves
// a loaded machine time to start the player.
constexpr auto TONE_WAIT = std::chrono::seconds(10);
constexpr std::size_t TONE_CHUNKS = 50;

// A session of the sound fixture app: WAV files dropped into `trigger` play inside it.
struct SoundSession {
    Client client;
    std::string id;
    std::unique_ptr<test::TempDir> trigger;
};

class AudioTest : public test::ThrowawayUserSuite {
protected:
    static void SetUpTestSuite() {
        create_suite_user(USER_NAME, USER_PASSWORD);
        // The user's runtime directory, where isolated sessions run and the user's sound
        // server keeps its sockets.
        const fs::path dir = user_runtime();
        fs::create_directories(dir);
        ASSERT_EQ(::chown(dir.c_str(), user_->uid(), user_->gid()), 0);
        fs::permissions(dir, fs::perms::owner_all);
    }
    static void TearDownTestSuite() {
        stop_pulse();
        ThrowawayUserSuite::TearDownTestSuite();
    }

    void TearDown() override {
        // Compositors outlive the server by design; end the ones this test's sessions left.
        for (const auto& record : test::session_records(runtime_.path())) {
            ::kill(-static_cast<pid_t>(record.compositor_pid), SIGKILL);
        }
        server_.reset();
    }

    static fs::path user_runtime() { return "/run/user/" + std::to_string(user_->uid()); }

    // argv run as the throwaway user, against the user's sound server in `runtime`.
    static std::vector<std::string> as_user(std::vector<std::string> argv, const fs::path& runtime = user_runtime()) {
        const passwd* pw = ::getpwnam(USER_NAME.c_str());
        std::vector<std::string> full = {"setpriv",
                                         "--reuid=" + std::to_string(user_->uid()),
                                         "--regid=" + std::to_string(user_->gid()),
                                         "--init-groups",
                                         "env",
                                         "XDG_RUNTIME_DIR=" + runtime.string(),
                                         std::string("HOME=") + (pw != nullptr ? pw->pw_dir : "/")};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

    // The user's PulseAudio daemon, when one runs.
    static std::optional<pid_t> pulse_pid(const fs::path& runtime = user_runtime()) {
        std::ifstream file(runtime / "pulse" / "pid");
        pid_t pid = 0;
        if (!(file >> pid) || pid <= 0 || ::kill(pid, 0) != 0) {
            return std::nullopt;
        }
        return pid;
    }

    static void start_pulse() {
        if (pulse_pid()) {
            return;
        }
        auto started = test::run_process(as_user({"pulseaudio", "--daemonize=yes", "--exit-idle-time=-1"}));
        ASSERT_EQ(started.status, 0) << started.err;
        ASSERT_TRUE(pulse_pid().has_value());
    }

    // Ends the daemon this suite started (or had the server start), by its pid.
    static void stop_pulse(const fs::path& runtime = user_runtime()) {
        if (auto pid = pulse_pid(runtime)) {
            ::kill(*pid, SIGTERM);
            EXPECT_TRUE(eventually([&] { return !pulse_pid(runtime); }));
        }
    }

    static std::string pactl(std::vector<std::string> args, const fs::path& runtime = user_runtime()) {
        args.insert(args.begin(), "pactl");
        auto run = test::run_process(as_user(std::move(args), runtime), {}, 10s);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    // The session's modules on the user's sound server: its sink and its record socket.
    static std::size_t modules_of(const std::string& id, const fs::path& runtime = user_runtime()) {
        const std::string list = pactl({"list", "short", "modules"}, runtime);
        return count_of(list, "sink_name=zephrane_" + id + " ") + count_of(list, "/zephrane_" + id + ".socket");
    }

    static bool has_sink(const std::string& id) {
        return pactl({"list", "short", "sinks"}).find("\tzephrane_" + id + "\t") != std::string::npos;
    }

    // As root with --auth (sessions run as the user), or as the user without it.
    void start_server(const std::string& path_dirs = "", bool as_the_user = false) {
        std::vector<std::string> argv = {test::built_binary("zephrane-server").string(), "--port",
                                         std::to_string(port_)};
        std::vector<std::string> env;
        if (as_the_user) {
            const passwd* pw = ::getpwnam(USER_NAME.c_str());
            env.push_back(std::string("HOME=") + (pw != nullptr ? pw->pw_dir : "/"));
            argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(user_->uid()),
                                       "--regid=" + std::to_string(user_->gid()), "--init-groups"});
        } else {
            argv.push_back("--auth");
        }
        server_ = test::start_session_server(argv, {.runtime_dir = runtime_.path(),
                                                    .log_dir = logs_.path(),
                                                    .path = path_dirs,
                                                    .extra_env = std::move(env)});
    }

    Client connect() { return test::connect_and_log_in(port_, USER_NAME, USER_PASSWORD); }

    std::string server_log() const { return server_->stderr_text(); }

    // Waits until the server has started recording a session's sound `times` times.
    ::testing::AssertionResult capturing(const std::string& id, std::size_t times = 1) {
        const std::string line = "Audio capture started from 'zephrane_" + id + ".monitor'";
        if (eventually([&] { return count_of(server_log(), line) >= times; })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no \"" << line << "\" (x" << times << ") in\n" << server_log();
    }

    // `moving`: the app changes its picture every 20 ms, so video keeps flowing (a still
    // screen sends nothing after its first picture).
    SoundSession create_sound_session(bool moving = false) {
        SoundSession session{connect(), "", std::make_unique<test::TempDir>()};
        const fs::path& dir = session.trigger->path();
        EXPECT_EQ(::chown(dir.c_str(), user_->uid(), user_->gid()), 0);
        protocol::SessionCreate request;
        request.mode = moving ? protocol::SessionMode::app("env", {std::string(test::TEST_APP_ANIMATE_ENV) + "=20",
                                                                   ZEPHRANE_SOUND_APP, ZEPHRANE_TEST_APP, dir.string()})
                              : protocol::SessionMode::app(ZEPHRANE_SOUND_APP, {ZEPHRANE_TEST_APP, dir.string()});
        request.width = 640;
        request.height = 480;
        request.audio = true;
        request.supported_codecs = {protocol::VideoCodec::H264};
        auto ready = client::create_session(session.client, request);
        EXPECT_TRUE(ready.has_value()) << (ready ? "" : ready.error().report()) << server_log();
        if (ready) {
            session.id = ready->session_id;
        }
        return session;
    }

    // Drops a tone for the session's app to play (written aside, then renamed into place).
    void play(const SoundSession& session, double frequency, double seconds) {
        const fs::path& dir = session.trigger->path();
        const fs::path staged = dir / (".tone" + std::to_string(tones_) + ".tmp");
        test::write_tone_wav(staged, frequency, seconds);
        ASSERT_EQ(::chown(staged.c_str(), user_->uid(), user_->gid()), 0);
        fs::rename(staged, dir / ("tone" + std::to_string(tones_++) + ".wav"));
    }

    // Every AudioChunk the session sends during `span`, or the first `enough` of them (video
    // is passed over).
    static std::vector<protocol::AudioChunk> collect(Client& client, std::chrono::milliseconds span,
                                                     std::size_t enough = SIZE_MAX) {
        std::vector<protocol::AudioChunk> chunks;
        const auto until = std::chrono::steady_clock::now() + span;
        while (chunks.size() < enough) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return chunks;
            }
            auto media = client::next_media(client, left);
            if (!media) {
                return chunks;  // the time is up (or the session ended: the caller's checks fail)
            }
            if (auto* chunk = std::get_if<protocol::AudioChunk>(&*media)) {
                chunks.push_back(std::move(*chunk));
            }
        }
        return chunks;
    }

    static std::vector<int16_t> decode(const std::vector<protocol::AudioChunk>& chunks) {
        test::OpusPacketDecoder decoder;
        std::vector<int16_t> pcm;
        for (const auto& chunk : chunks) {
            auto block = decoder.decode(chunk.data);
            pcm.insert(pcm.end(), block.begin(), block.end());
        }
        return pcm;
    }

    // The decoded sound is a clear tone at `frequency`, with nothing of `other` in it.
    static ::testing::AssertionResult is_tone(const std::vector<protocol::AudioChunk>& chunks, double frequency,
                                              double other) {
        if (chunks.size() < 25) {
            return ::testing::AssertionFailure() << "only " << chunks.size() << " chunks";
        }
        for (const auto& chunk : chunks) {
            if (chunk.sample_rate != 48000 || chunk.channels != 2 || chunk.data.empty()) {
                return ::testing::AssertionFailure() << "chunk " << chunk.sample_rate << " Hz, "
                                                     << int(chunk.channels) << " channels, "
                                                     << chunk.data.size() << " bytes";
            }
        }
        return pcm_is_tone(decode(chunks), frequency, other);
    }

    // Decoded sound that is a clear tone at `frequency` with nothing of `other` in it. (Only
    // sound that is there: silence between tones does not count against the pitch.)
    static ::testing::AssertionResult pcm_is_tone(const std::vector<int16_t>& pcm, double frequency, double other) {
        std::vector<int16_t> sounding;
        for (std::size_t at = 0; at + 1920 <= pcm.size(); at += 1920) {
            std::span<const int16_t> block(pcm.data() + at, 1920);
            if (test::peak(block) > 1000) {
                sounding.insert(sounding.end(), block.begin(), block.end());
            }
        }
        // A tone at `frequency` stands far above its neighbours 40 Hz away and above `other`.
        // (Power, not zero crossings: the first packets after silence carry the codec's
        // start-up noise.)
        const double wanted = test::tone_power(sounding, frequency);
        const double below = test::tone_power(sounding, frequency - 40);
        const double above = test::tone_power(sounding, frequency + 40);
        const double unwanted = test::tone_power(sounding, other);
        if (sounding.size() < 1920 * 25 || test::peak(sounding) < 3000 || below > wanted / 10 ||
            above > wanted / 10 || unwanted > wanted / 100) {
            return ::testing::AssertionFailure()
                   << sounding.size() / 1920 << " blocks of sound, peak " << test::peak(sounding) << ", power at "
                   << frequency << " Hz " << wanted << ", at +-40 Hz " << below << " / " << above << ", at " << other
                   << " Hz " << unwanted;
        }
        return ::testing::AssertionSuccess();
    }

    test::TempDir runtime_;
    test::TempDir logs_;
    uint16_t port_ = test::free_tcp_port();
    std::unique_ptr<test::ChildProcess> server_;
    int tones_ = 0;
};

// With no sound server running, the server starts the user's; a tone played in the session
// arrives as Opus that decodes back to the tone; silence (nothing playing, or an application
// playing zeros) sends nothing; `zephrane-client attach --audio record` writes the sound as
// an Opus track beside the video.
TEST_F(AudioTest, ToneArrivesAsOpusAndSilenceSendsNothing) {
    stop_pulse();
    start_server();
    SoundSession session = create_sound_session();
    ASSERT_FALSE(session.id.empty());
    ASSERT_TRUE(capturing(session.id));
    EXPECT_NE(server_log().find("Started PulseAudio for session sound"), std::string::npos) << server_log();
    EXPECT_TRUE(pulse_pid().has_value());
    EXPECT_NE(server_log().find("  Audio encoder: Opus 48kHz stereo 32kbps"), std::string::npos);
    EXPECT_NE(server_log().find("Loaded PA null sink 'zephrane_" + session.id + "' (module "), std::string::npos);
    EXPECT_TRUE(has_sink(session.id));

    EXPECT_TRUE(collect(session.client, 1s).empty()) << "sound while nothing plays";
    play(session, 0, 1.0);
    EXPECT_TRUE(collect(session.client, 2s).empty()) << "sound while the app plays zeros";

    play(session, 440, 1.5);
    EXPECT_TRUE(is_tone(collect(session.client, TONE_WAIT, TONE_CHUNKS), 440, 880)) << server_log();

    // The recording tool, attached with sound: video and an Opus track of the tone.
    ASSERT_TRUE(client::detach_session(session.client).has_value());
    const fs::path clip = logs_.path() / "clip.mkv";
    test::SpawnOptions options;
    options.env = {std::string("ZEPHRANE_PASSWORD=") + USER_PASSWORD};
    test::ChildProcess recorder({test::built_binary("zephrane-client").string(), "-p", std::to_string(port_), "-u",
                                 USER_NAME, "attach", session.id, "--audio", "record", "--seconds", "4", "--out",
                                 clip.string()},
                                logs_.path(), options);
    ASSERT_TRUE(capturing(session.id, 2));
    play(session, 440, 2.0);
    ASSERT_EQ(recorder.wait_exit(30s), 0) << recorder.stderr_text() << server_log();
    auto streams = test::run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name",
                                      "-of", "csv=p=0", clip.string()});
    EXPECT_NE(streams.out.find(",video"), std::string::npos) << streams.out << streams.err;
    EXPECT_NE(streams.out.find("opus,audio"), std::string::npos) << streams.out << streams.err;
    const fs::path raw = logs_.path() / "clip.pcm";
    auto decoded = test::run_process({"ffmpeg", "-v", "error", "-i", clip.string(), "-map", "0:a", "-f", "s16le",
                                      "-ac", "2", "-ar", "48000", raw.string()});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    std::ifstream pcm_file(raw, std::ios::binary);
    std::vector<int16_t> pcm(fs::file_size(raw) / 2);
    pcm_file.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    EXPECT_TRUE(pcm_is_tone(pcm, 440, 880));

    Client closer = connect();
    protocol::SessionAttach attach;
    attach.session_id = session.id;
    attach.supported_codecs = {protocol::VideoCodec::H264};
    ASSERT_TRUE(client::attach_session(closer, attach).has_value());
    ASSERT_TRUE(client::close_current_session(closer).has_value());
}

// Two sessions of one user, each playing its own tone at the same time: each client hears
// its own tone and nothing of the other's.
TEST_F(AudioTest, TwoSessionsOfOneUserHearOnlyTheirOwnSound) {
    start_pulse();
    start_server();
    SoundSession low = create_sound_session();
    SoundSession high = create_sound_session();
    ASSERT_FALSE(low.id.empty());
    ASSERT_FALSE(high.id.empty());
    ASSERT_TRUE(capturing(low.id));
    ASSERT_TRUE(capturing(high.id));

    play(low, 440, 2.0);
    play(high, 880, 2.0);
    std::vector<protocol::AudioChunk> low_chunks;
    std::thread low_listener([&] { low_chunks = collect(low.client, TONE_WAIT, TONE_CHUNKS); });
    auto high_chunks = collect(high.client, TONE_WAIT, TONE_CHUNKS);
    low_listener.join();
    EXPECT_TRUE(is_tone(low_chunks, 440, 880)) << server_log();
    EXPECT_TRUE(is_tone(high_chunks, 880, 440)) << server_log();

    ASSERT_TRUE(client::close_current_session(low.client).has_value());
    ASSERT_TRUE(client::close_current_session(high.client).has_value());
}

// A detach keeps the session's sink (a re-attach with sound hears the session again); a
// close unloads that session's modules and no other's.
TEST_F(AudioTest, DetachKeepsTheSinkAndCloseUnloadsOnlyItsOwn) {
    start_pulse();
    start_server();
    SoundSession first = create_sound_session();
    SoundSession second = create_sound_session();
    SoundSession third = create_sound_session();
    ASSERT_TRUE(capturing(first.id));
    ASSERT_TRUE(capturing(second.id));
    ASSERT_TRUE(capturing(third.id));
    EXPECT_EQ(modules_of(first.id), 2u);
    EXPECT_EQ(modules_of(second.id), 2u);

    ASSERT_TRUE(client::detach_session(first.client).has_value());
    ASSERT_TRUE(server_->wait_for_stderr("Session " + first.id + " detached"));
    EXPECT_TRUE(has_sink(first.id));
    EXPECT_EQ(modules_of(first.id), 2u);

    Client again = connect();
    protocol::SessionAttach attach;
    attach.session_id = first.id;
    attach.audio = true;
    attach.supported_codecs = {protocol::VideoCodec::H264};
    ASSERT_TRUE(client::attach_session(again, attach).has_value()) << server_log();
    ASSERT_TRUE(capturing(first.id, 2));
    EXPECT_EQ(modules_of(first.id), 2u);  // found again, not loaded twice
    play(first, 440, 1.5);
    EXPECT_TRUE(is_tone(collect(again, TONE_WAIT, TONE_CHUNKS), 440, 880)) << server_log();

    ASSERT_TRUE(client::close_current_session(again).has_value());
    ASSERT_TRUE(server_->wait_for_stderr("Session " + first.id + " closed"));
    EXPECT_EQ(modules_of(first.id), 0u);
    EXPECT_FALSE(has_sink(first.id));
    EXPECT_EQ(modules_of(second.id), 2u);
    EXPECT_TRUE(has_sink(second.id));

    // A close from another connection (not the session's own) releases the sink as well.
    Client control = connect();
    ASSERT_TRUE(control.connection().send(protocol::SessionClose{second.id}).has_value());
    ASSERT_TRUE(server_->wait_for_stderr("Client requested close of session " + second.id));
    EXPECT_TRUE(eventually([&] { return modules_of(second.id) == 0; })) << pactl({"list", "short", "modules"});

    // So does the one-shot --close-session, with no connection involved.
    ASSERT_TRUE(client::detach_session(third.client).has_value());
    ASSERT_TRUE(server_->wait_for_stderr("Session " + third.id + " detached"));
    EXPECT_EQ(modules_of(third.id), 2u);
    test::SpawnOptions one_shot;
    one_shot.env = {"XDG_RUNTIME_DIR=" + runtime_.path().string()};
    auto closed = test::run_process(
        {test::built_binary("zephrane-server").string(), "--close-session", third.id}, one_shot);
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
    EXPECT_EQ(modules_of(third.id), 0u);
}

// A sound server that stops answering costs the session its sound, never its video or its
// shutdown: the audio thread leaves the stalled record stream behind when it is stopped, and
// the close completes (the sink then stays: pactl cannot reach the server either).
TEST_F(AudioTest, AStalledSoundServerDoesNotHoldUpTheSession) {
    start_pulse();
    start_server();
    SoundSession session = create_sound_session(/*moving=*/true);
    ASSERT_TRUE(capturing(session.id));
    const pid_t pulse = *pulse_pid();
    ASSERT_EQ(::kill(pulse, SIGSTOP), 0);
    play(session, 440, 1.0);
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(client::next_video_frame(session.client).has_value()) << server_log();
    }
    auto closed = client::close_current_session(session.client, 30s);
    ::kill(pulse, SIGCONT);
    ASSERT_TRUE(closed.has_value()) << closed.error().report() << server_log();
    EXPECT_TRUE(server_->wait_for_stderr("Session " + session.id + " closed"));
    EXPECT_NE(server_log().find("Audio capture thread exiting"), std::string::npos);
}

// Without pactl on the PATH the session warns and runs silent: video flows, no sound does.
TEST_F(AudioTest, WithoutPactlTheSessionRunsSilent) {
    start_pulse();
    // Every program of the system but pactl.
    test::TempDir farm;
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/usr/sbin"}) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(dir, ignored)) {
            const fs::path link = farm.path() / entry.path().filename();
            if (entry.path().filename() != "pactl" && !fs::exists(fs::symlink_status(link))) {
                fs::create_symlink(entry.path(), link);
            }
        }
    }
    fs::permissions(farm.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    start_server(farm.path().string());
    SoundSession session = create_sound_session();
    ASSERT_FALSE(session.id.empty());
    ASSERT_TRUE(server_->wait_for_stderr("Could not run pactl: No such file or directory \u2014 audio disabled"))
        << server_log();
    play(session, 440, 1.0);
    EXPECT_TRUE(client::next_video_frame(session.client).has_value());
    EXPECT_TRUE(collect(session.client, 2s).empty());
    EXPECT_EQ(server_log().find("Audio capture started"), std::string::npos);
    ASSERT_TRUE(client::close_current_session(session.client).has_value());
}

// A server running as the user (no --auth) uses the sound server in its own runtime
// directory, starting it there; the sink goes when the compositor dies.
TEST_F(AudioTest, ServerRunningAsTheUserUsesItsOwnSoundServer) {
    const fs::path runtime = runtime_.path();
    ASSERT_EQ(::chown(runtime.c_str(), user_->uid(), user_->gid()), 0);
    start_server("", true);
    SoundSession session = create_sound_session();
    ASSERT_FALSE(session.id.empty());
    ASSERT_TRUE(capturing(session.id));
    EXPECT_NE(server_log().find("Started PulseAudio for session sound (runtime dir " + runtime.string() + ")"),
              std::string::npos)
        << server_log();
    EXPECT_TRUE(pulse_pid(runtime).has_value());
    EXPECT_EQ(modules_of(session.id, runtime), 2u);
    play(session, 440, 1.5);
    EXPECT_TRUE(is_tone(collect(session.client, TONE_WAIT, TONE_CHUNKS), 440, 880)) << server_log();

    auto record = test::session_record(runtime, session.id);
    ASSERT_TRUE(record.has_value());
    ::kill(-static_cast<pid_t>(record->compositor_pid), SIGKILL);
    ASSERT_TRUE(server_->wait_for_stderr("Session " + session.id + " ended (compositor gone)")) << server_log();
    EXPECT_EQ(modules_of(session.id, runtime), 0u);
    stop_pulse(runtime);
}

}  // namespace
}  // namespace zephrane
