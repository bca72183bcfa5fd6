// The server's QUIC endpoint and connections against real peers on loopback: the project's
// own client end, and the independent probe (straight ngtcp2 + GnuTLS).
#include "common/log.h"
#include "protocol/quic_media.h"
#include "quic/quic_client.h"
#include "quic/quic_endpoint.h"
#include "server/session/quic_media.h"
#include "server/transport/quic_listener.h"
#include "support/quic_probe.h"
#include "support/temp_dir.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace zephrane::server {
namespace {

using namespace std::chrono_literals;

class QuicConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto config = build_quic_server_config(dir_.path() / "cert.pem", dir_.path() / "key.pem");
        ASSERT_TRUE(config.has_value()) << config.error().report();
        auto endpoint = quic::QuicEndpoint::bind(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                                 std::move(*config), AdmissionSemaphore::create(MAX_SESSIONS));
        ASSERT_TRUE(endpoint.has_value()) << endpoint.error().report();
        endpoint_ = std::move(*endpoint);
        // The endpoint routes datagrams only while someone waits in accept(): keep one there.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        runner_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        io_.stop();
        runner_.join();
    }

    // Runs a coroutine on the event loop and waits for its result.
    template <class T>
    T run(asio::awaitable<T> task, const asio::any_io_executor& executor) {
        auto done = asio::co_spawn(executor, std::move(task), asio::use_future);
        EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
        return done.get();
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        return run(std::move(task), io_.get_executor());
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto incoming = co_await endpoint_->accept();
            if (!incoming) {
                co_return;
            }
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(*incoming));
            arrived_.notify_all();
        }
    }

    // The next admitted connection, its handshake completed.
    quic::QuicConnectionPtr accepted() {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(arrived_.wait_for(lock, 20s, [this] { return !incoming_.empty(); }));
        if (incoming_.empty()) {
            return nullptr;
        }
        auto connection = incoming_.front().connection;
        incoming_.pop_front();
        lock.unlock();
        auto handshake = run(connection->handshake(), connection->get_executor());
        EXPECT_TRUE(handshake.has_value()) << handshake.error().report();
        return connection;
    }

    std::uint16_t port() const { return endpoint_->local_endpoint().port(); }

    test::TempDir dir_;
    asio::io_context io_;
    std::thread runner_;
    std::unique_ptr<quic::QuicEndpoint> endpoint_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<quic::QuicEndpoint::Incoming> incoming_;
};

// Captures what one module logs.
class LogCapture {
public:
    explicit LogCapture(const char* module) : logger_(logger(module)) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::info);
    }
    ~LogCapture() { std::erase(logger_->sinks(), sink_); }
    std::string text() {
        logger_->flush();
        return text_.str();
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::ostringstream text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// An audio packet of exactly (maximum - 5) bytes goes; one byte more is dropped with the size
// warning; the client reads the datagram layout back.
TEST_F(QuicConnectionTest, AudioDatagramsUpToTheNegotiatedSize) {
    auto client_connecting =
        asio::co_spawn(io_, quic::connect_quic({.host = "127.0.0.1", .port = port(), .accept_any = true}),
                       asio::use_future);
    auto server = accepted();
    ASSERT_EQ(client_connecting.wait_for(20s), std::future_status::ready);
    auto client = client_connecting.get();
    ASSERT_TRUE(client.has_value()) << client.error().report();

    LogCapture log("zephrane_server::transport");
    AudioDatagramSender sender(server);
    // The limit can grow while the connection runs (path MTU discovery): read it right
    // before sending, on the connection's strand.
    auto maximum = run(
        [](quic::QuicConnectionPtr c, AudioDatagramSender& s) -> asio::awaitable<std::optional<std::size_t>> {
            auto limit = c->max_datagram_size();
            if (limit) {
                auto chunk = [](std::size_t size, std::uint8_t fill) {
                    return protocol::AudioChunk{.timestamp_us = 1, .sample_rate = 48000, .channels = 2,
                                                .data = protocol::Bytes(size, fill)};
                };
                s.send(chunk(*limit - 5 + 1, 0x11));  // one byte too many: dropped
                s.send(chunk(*limit - 5, 0x22));      // exactly the maximum: sent
            }
            co_return limit;
        }(server, sender),
        server->get_executor());
    ASSERT_TRUE(maximum.has_value());
    ASSERT_GT(*maximum, 100u);
    auto received = run(client->connection->receive_datagram(), client->connection->get_executor());
    ASSERT_TRUE(received.has_value()) << received.error().message();
    EXPECT_EQ(received->size(), *maximum);
    auto chunk = protocol::decode_audio_datagram(*received);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->sample_rate, 48000u);
    EXPECT_EQ(chunk->channels, 2);
    EXPECT_EQ(chunk->data, protocol::Bytes(*maximum - 5, 0x22));
    EXPECT_EQ(count_of(log.text(), "dropping audio datagram: " + std::to_string(*maximum + 1) +
                                       " bytes exceeds negotiated max datagram size " + std::to_string(*maximum)),
              1u)
        << log.text();
    client->connection->close();
}

// A peer that did not enable datagrams gets no audio; the server warns once instead of once
// per packet (50 a second), and video on the stream is unaffected.
TEST_F(QuicConnectionTest, PeerWithoutDatagramsWarnsOnce) {
    test::QuicProbe probe({.port = port(), .datagrams = false});
    std::promise<quic::QuicConnectionPtr> server_side;
    std::thread acceptor([&] { server_side.set_value(accepted()); });
    ASSERT_TRUE(probe.handshake()) << probe.failure();
    acceptor.join();
    auto server = server_side.get_future().get();

    LogCapture log("zephrane_server::transport");
    AudioDatagramSender sender(server);
    auto outcome = run(
        [](quic::QuicConnectionPtr c, AudioDatagramSender& s) -> asio::awaitable<std::expected<void, std::error_code>> {
            EXPECT_FALSE(c->max_datagram_size().has_value());
            for (int i = 0; i < 200; ++i) {
                s.send({.timestamp_us = 1, .sample_rate = 48000, .channels = 2, .data = protocol::Bytes(100, 1)});
            }
            auto video = c->open_uni_stream();
            if (!video) {
                co_return std::unexpected(video.error());
            }
            std::vector<std::uint8_t> record{1, 2, 3, 4, 5};
            co_return co_await c->write_all(*video, record);
        }(server, sender),
        server->get_executor());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(count_of(log.text(), "dropping audio datagram: peer does not support QUIC datagrams"), 1u) << log.text();
    EXPECT_EQ(probe.read_video(5, 5s), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST(ThrottledWarningTest, OnceThenEveryIntervalWithTheCount) {
    ThrottledWarning warning(10s);
    const auto t0 = ThrottledWarning::Clock::now();
    EXPECT_EQ(warning.occur(t0), 0u);
    for (int i = 1; i <= 49; ++i) {
        EXPECT_FALSE(warning.occur(t0 + i * 20ms).has_value());
    }
    EXPECT_EQ(warning.occur(t0 + 10s), 49u);
    EXPECT_FALSE(warning.occur(t0 + 15s).has_value());
    EXPECT_EQ(warning.occur(t0 + 20s), 1u);
}

// A peer that stops reading holds the writer: write_all waits once the peer's flow-control
// window is used up, instead of the server buffering without bound.
TEST_F(QuicConnectionTest, StalledReaderHoldsTheWriter) {
    test::QuicProbe probe({.port = port()});
    std::promise<quic::QuicConnectionPtr> server_side;
    std::thread acceptor([&] { server_side.set_value(accepted()); });
    ASSERT_TRUE(probe.handshake()) << probe.failure();
    acceptor.join();
    auto server = server_side.get_future().get();

    auto written = std::make_shared<std::atomic<std::size_t>>(0);
    asio::co_spawn(server->get_executor(),
                   [](quic::QuicConnectionPtr c, std::shared_ptr<std::atomic<std::size_t>> total) -> asio::awaitable<void> {
                       auto video = c->open_uni_stream();
                       std::vector<std::uint8_t> block(64 * 1024, 9);
                       for (int i = 0; i < 160 && video; ++i) {  // 10 MiB
                           if (!co_await c->write_all(*video, block)) {
                               co_return;
                           }
                           *total += block.size();
                       }
                   }(server, written),
                   asio::detached);
    probe.run_for(3s);  // acknowledges packets, never reads the stream
    const std::size_t stalled_at = written->load();
    EXPECT_GT(stalled_at, 0u);
    EXPECT_LT(stalled_at, 2u * 1024 * 1024) << "the probe's window is 256 KiB";
    probe.run_for(1s);
    EXPECT_EQ(written->load(), stalled_at);
    // Reading gives credit back and the writer moves on.
    EXPECT_EQ(probe.read_video(stalled_at, 10s).size(), stalled_at);
    probe.run_for(1s);
    EXPECT_GT(written->load(), stalled_at);
}

}  // namespace
}  // namespace zephrane::server
