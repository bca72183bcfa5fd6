// Whole sessions over QUIC through the real server: the project's client (control on the
// bidirectional stream, video on the server's unidirectional stream), zephrane-client
// --quic, and the independent ngtcp2 test peer reading the raw video records. Compositors
// are the ones the server picks (sway here), run as a throwaway user (the server runs as
// root with --auth).
#include "client/client.h"
#include "client/session/session.h"
#include "client/session/video_stream.h"
#include "pattern_check.h"
#include "protocol/frame.h"
#include "protocol/quic_media.h"
#include "support/process.h"
#include "support/quic_probe.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"
#include "support/user_suite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace zephrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::Client;
using protocol::VideoCodec;

// With the test run's pid, so concurrent runs on the machine never share a user.
const std::string USER_NAME = test::unique_user_name("zph_quic_it");
constexpr const char* USER_PASSWORD = "quic-it-pw-3";

class QuicSessionTest : public test::ThrowawayUserSuite {
protected:
    static void SetUpTestSuite() { create_suite_user(USER_NAME, USER_PASSWORD); }

    void SetUp() override {
        test::SpawnOptions options;
        options.env = env_;
        server_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{test::built_binary("zephrane-server").string(), "--port", std::to_string(port_),
                                     "--auth", "--quic"},
            dir_.path(), options);
        ASSERT_TRUE(server_->wait_for_stderr("(QUIC/UDP, max 32 sessions)")) << server_->stderr_text();
    }

    // Sessions outlive the server by design: close what this test left (its compositors).
    void TearDown() override {
        server_.reset();
        std::vector<std::string> argv{test::built_binary("zephrane-server").string()};
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(dir_.path() / "run" / "zephrane" / "sessions", ignored)) {
            if (entry.path().extension() == ".session") {
                argv.insert(argv.end(), {"--close-session", entry.path().stem().string()});
            }
        }
        if (argv.size() > 1) {
            test::SpawnOptions options;
            options.env = env_;
            test::run_process(argv, options);
        }
    }

    fs::path cert() const { return dir_.path() / "config" / "zephrane" / "cert.pem"; }
    client::QuicTarget target() const {
        client::TlsOptions tls;
        tls.trust_cert = cert();
        return client::QuicTarget{"127.0.0.1", port_, tls};
    }

    // Greeted and authenticated over QUIC.
    Client connect() {
        auto client = Client::connect(target());
        if (!client) {
            throw std::runtime_error(client.error().report());
        }
        auto ack = client->hello();
        EXPECT_TRUE(ack.has_value() && ack->auth_required);
        auto result = client->authenticate(USER_NAME, USER_PASSWORD);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().report());
        return std::move(*client);
    }

    static protocol::SessionCreate fixture_app(std::uint32_t width = 1280, std::uint32_t height = 720) {
        protocol::SessionCreate request;
        request.mode = protocol::SessionMode::app(ZEPHRANE_TEST_APP, {});
        request.width = width;
        request.height = height;
        request.supported_codecs = {VideoCodec::H264};
        return request;
    }

    std::string log() const { return server_->stderr_text(); }

    test::TempDir dir_;
    std::vector<std::string> env_{"XDG_RUNTIME_DIR=" + (dir_.path() / "run").string(),
                                  "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(), "NO_COLOR=1",
                                  "SPDLOG_LEVEL=info"};
    std::uint16_t port_ = test::free_tcp_port();
    std::unique_ptr<test::ChildProcess> server_;
    bool runtime_ready_ = [this] {
        fs::create_directories(dir_.path() / "run");
        fs::permissions(dir_.path() / "run", fs::perms::owner_all);
        return true;
    }();
};

// The first picture showing the pattern at that size, within a few frames.
::testing::AssertionResult pattern_arrives(client::VideoStream& stream, std::uint32_t width, std::uint32_t height) {
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "no picture";
    for (int i = 0; i < 90; ++i) {
        auto picture = stream.next_picture();
        if (!picture) {
            return ::testing::AssertionFailure() << picture.error().report();
        }
        last = picture->width == width && picture->height == height
                   ? test::shows_pattern(*picture)
                   : ::testing::AssertionFailure() << "picture " << picture->width << "x" << picture->height;
        if (last) {
            return last;
        }
    }
    return last;
}

// hello, list, create, frames decode, detach, attach, close, all over QUIC.
TEST_F(QuicSessionTest, LifecycleOverQuic) {
    Client first = connect();
    auto listed = first.list_sessions();
    ASSERT_TRUE(listed.has_value()) << listed.error().report();
    EXPECT_TRUE(listed->empty());

    auto ready = client::create_session(first, fixture_app());
    ASSERT_TRUE(ready.has_value()) << ready.error().report() << log();
    EXPECT_EQ(ready->width, 1280u);
    EXPECT_EQ(ready->codec, VideoCodec::H264);
    EXPECT_TRUE(server_->wait_for_stderr("  Transport: QUIC (Q2: split video uni stream + audio datagrams)")) << log();
    client::VideoStream stream(first);
    EXPECT_TRUE(pattern_arrives(stream, 1280, 720));

    // Control messages still work while video flows on its own stream.
    ASSERT_TRUE(first.connection().send(protocol::SessionResize{640, 480}).has_value());
    EXPECT_TRUE(pattern_arrives(stream, 640, 480)) << log();

    ASSERT_TRUE(client::detach_session(first).has_value());
    ASSERT_TRUE(server_->wait_for_stderr("Session " + ready->session_id + " detached")) << log();

    Client second = connect();
    listed = second.list_sessions();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    protocol::SessionAttach attach;
    attach.session_id = ready->session_id;
    attach.supported_codecs = {VideoCodec::H264};
    auto again = client::attach_session(second, attach);
    ASSERT_TRUE(again.has_value()) << again.error().report() << log();
    client::VideoStream second_stream(second);
    EXPECT_TRUE(pattern_arrives(second_stream, again->width, again->height));

    ASSERT_TRUE(client::close_current_session(second).has_value());
    EXPECT_TRUE(server_->wait_for_stderr("Session " + ready->session_id + " closed")) << log();
    EXPECT_FALSE(fs::exists(dir_.path() / "run" / "zephrane" / "sessions" / (ready->session_id + ".session")));
}

// zephrane-client --quic: create, record, close; the recording of a moving picture decodes
// frame by frame.
TEST_F(QuicSessionTest, CommandLineClientRecordsOverQuic) {
    const fs::path mkv = dir_.path() / "clip.mkv";
    test::SpawnOptions options;
    options.env = {std::string("ZEPHRANE_PASSWORD=") + USER_PASSWORD};
    auto run = test::run_process({test::built_binary("zephrane-client").string(), "--quic", "--trust-cert",
                                  cert().string(), "-p", std::to_string(port_), "-u", USER_NAME, "create", "--app", "env",
                                  "--arg", std::string(test::TEST_APP_ANIMATE_ENV) + "=30", "--arg", ZEPHRANE_TEST_APP,
                                  "--size", "640x480", "--codec", "h264", "record", "--seconds",
                                  "2", "--out", mkv.string(), "close"},
                                 options, 120s);
    ASSERT_EQ(run.status, 0) << run.out << run.err << log();
    EXPECT_TRUE(run.out.contains("ready: 640x480 H.264")) << run.out;
    EXPECT_TRUE(run.out.contains("Closed session")) << run.out;
    auto probe = test::run_process({"ffprobe", "-v", "error", "-count_packets", "-count_frames", "-show_entries",
                                    "stream=codec_name,width,height,nb_read_packets,nb_read_frames", "-of",
                                    "compact", mkv.string()});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.err, "");
    EXPECT_TRUE(probe.out.contains("codec_name=h264|width=640|height=480")) << probe.out;
    const auto packets = probe.out.find("nb_read_packets=");
    ASSERT_NE(packets, std::string::npos);
    EXPECT_GE(std::stoi(probe.out.substr(packets + 16)), 20) << probe.out;
}

// The independent peer speaks the protocol on its control stream and reads the raw video
// records: 18-byte headers with the session's codec, size and capture time, back to back
// with their packets. Then it stops reading the video stream: the server's memory stays
// flat (QUIC flow control and the two-frame queue hold the capture thread).
TEST_F(QuicSessionTest, IndependentPeerReadsVideoRecordsThenStallsWithoutGrowingTheServer) {
    test::QuicProbe probe({.port = port_});
    ASSERT_TRUE(probe.handshake()) << probe.failure();
    ASSERT_TRUE(probe.open_control());
    protocol::ZephraneCodec codec;
    protocol::ByteBuffer in;
    auto send = [&](const protocol::Message& message) {
        protocol::ByteBuffer out;
        ASSERT_TRUE(codec.encode(message, out).has_value());
        probe.send_control({out.readable().begin(), out.readable().end()});
    };
    auto receive = [&]() -> std::optional<protocol::Message> {
        for (int i = 0; i < 200; ++i) {
            auto decoded = codec.decode(in);
            if (!decoded) {
                ADD_FAILURE() << decoded.error().to_string();
                return std::nullopt;
            }
            if (*decoded) {
                return std::move(**decoded);
            }
            in.append(probe.read_control(4096, 300ms));
            if (probe.closed()) {
                ADD_FAILURE() << probe.failure();
                return std::nullopt;
            }
        }
        return std::nullopt;
    };
    send(protocol::Hello{.protocol_version = 1, .client_name = "quic-probe"});
    auto ack = receive();
    ASSERT_TRUE(ack && std::holds_alternative<protocol::HelloAck>(*ack));
    ASSERT_TRUE(std::holds_alternative<protocol::AuthRequest>(receive().value_or(protocol::Message{})));
    send(protocol::AuthResponse{.username = USER_NAME, .credential = USER_PASSWORD});
    ASSERT_TRUE(std::holds_alternative<protocol::AuthResult>(receive().value_or(protocol::Message{})));
    send(fixture_app());
    std::optional<protocol::Message> reply;
    for (int i = 0; i < 30 && !(reply = receive()); ++i) {
    }
    ASSERT_TRUE(reply.has_value()) << log();
    const auto* ready = std::get_if<protocol::SessionReady>(&*reply);
    ASSERT_NE(ready, nullptr) << log();

    const auto now_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    for (int record = 0; record < 3; ++record) {
        auto bytes = probe.read_video(protocol::VIDEO_RECORD_HEADER_LEN, 10s);
        ASSERT_EQ(bytes.size(), protocol::VIDEO_RECORD_HEADER_LEN) << probe.failure() << log();
        std::span<const std::uint8_t, protocol::VIDEO_RECORD_HEADER_LEN> header_bytes(bytes.data(), bytes.size());
        auto header = protocol::decode_video_record_header(header_bytes);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(bytes[0], 4) << "H.264";
        EXPECT_EQ(header->width, ready->width);
        EXPECT_EQ(header->height, ready->height);
        EXPECT_EQ(bytes[2], ready->width & 0xFF) << "little-endian width";
        EXPECT_EQ(bytes[3], ready->width >> 8);
        EXPECT_LT(header->timestamp_us > now_us ? header->timestamp_us - now_us : now_us - header->timestamp_us,
                  60'000'000u)
            << "capture time in microseconds since the epoch";
        if (record == 0) {
            EXPECT_EQ(bytes[1], 1) << "the first record is a key frame";
        }
        ASSERT_GT(header->length, 0u);
        auto packet = probe.read_video(header->length, 10s);
        ASSERT_EQ(packet.size(), header->length);
        if (record == 0) {
            const bool start_code = (packet[0] == 0 && packet[1] == 0 && packet[2] == 1) ||
                                    (packet[0] == 0 && packet[1] == 0 && packet[2] == 0 && packet[3] == 1);
            EXPECT_TRUE(start_code) << "an H.264 packet in Annex B form";
        }
    }
    // Nothing but control messages on the control stream.
    in.append(probe.read_control(1 << 20, 500ms));
    for (;;) {
        auto decoded = codec.decode(in);
        ASSERT_TRUE(decoded.has_value());
        if (!*decoded) {
            break;
        }
        EXPECT_FALSE(std::holds_alternative<protocol::VideoFrame>(**decoded));
    }

    // Stop reading the video stream; keep the connection alive (acknowledgements). A stream
    // buffered without bound would grow by megabytes a second; allow for the allocator's
    // ups and downs (swings of 10-20 MB between samples were seen on a loaded machine) by
    // comparing the first sample with the smaller of the last two. What the server holds for
    // the stream itself is bounded exactly by the flow-control check after it.
    probe.run_for(5s);
    std::vector<long> rss;
    for (int sample = 0; sample < 5; ++sample) {
        rss.push_back(test::rss_kb(server_->pid()));
        probe.run_for(5s);
    }
    ASSERT_GT(rss.front(), 0);
    std::string samples;
    for (long kb : rss) {
        samples += std::to_string(kb) + " kB ";
    }
    EXPECT_LT(std::min(rss[3], rss[4]) - rss.front(), 48 * 1024) << "server RSS every 5 s: " << samples;
    EXPECT_LT(probe.video_buffered(), 8u * 1024 * 1024) << "bounded by the stream's flow-control window";

    // The peer going away ends the session loop (detach), stuck as it was on the video stream.
    probe.close();
    EXPECT_TRUE(server_->wait_for_stderr(" detached (compositor still running, resumable)", 30s)) << log();
}

}  // namespace
}  // namespace zephrane
