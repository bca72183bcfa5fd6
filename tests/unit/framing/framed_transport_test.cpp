// The framed transport over a pair of pipes: the test writes raw bytes into one pipe and
// reads what the writer sent from the other.
#include "framing/framed_transport.h"

#include "protocol/frame.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zephrane::framing {
namespace {

using protocol::Bytes;
using protocol::Message;

// Encodes one message through the codec and copies out its readable bytes: exactly what a peer
// would write.
Bytes frame_of(const Message& message) {
    protocol::ByteBuffer buffer;
    EXPECT_TRUE(protocol::ZephraneCodec{}.encode(message, buffer));
    return Bytes(buffer.readable().begin(), buffer.readable().end());
}

class FramedTransportTest : public ::testing::Test {
protected:
    // The transport reads in[0] and writes out[1]. The test keeps in[1] as feed_ to inject bytes
    // and out[0] as sent_ to see what was written.
    void SetUp() override {
        int in[2];
        int out[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        feed_ = in[1];
        sent_ = out[0];
        transport_.emplace(std::make_unique<PipeStream>(io_.get_executor(), UniqueFd(in[0]), UniqueFd(out[1])));
    }
    void TearDown() override {
        // feed_ is -1 once end_feed has closed it, so it is not closed twice.
        transport_.reset();
        if (feed_ >= 0) {
            ::close(feed_);
        }
        ::close(sent_);
    }

    // One write call must take the whole buffer. A blocking write bigger than the pipe can hold
    // would stall here before any read drains it, so the large frame is written from a thread
    // instead.
    void feed(const Bytes& bytes) { ASSERT_EQ(::write(feed_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void end_feed() {
        ::close(feed_);
        feed_ = -1;
    }

    // run returns once the context has no work left. restart is needed because an earlier run left
    // the context stopped, and get rethrows anything the coroutine threw.
    template <typename T>
    T run(asio::awaitable<T> work) {
        auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
        io_.restart();
        io_.run();
        return future.get();
    }
    ReadOutcome read() { return run(transport_->read()); }

    asio::io_context io_;
    std::optional<FramedTransport> transport_;
    int feed_ = -1;
    int sent_ = -1;
};

// After both messages come out in order, each further read is a success holding no message, not an
// error.
TEST_F(FramedTransportTest, FramesInOneReadComeOutOneByOneThenTheEndRepeats) {
    Bytes both = frame_of(protocol::Ping{7});
    Bytes second = frame_of(protocol::SessionList{});
    both.insert(both.end(), second.begin(), second.end());
    feed(both);
    end_feed();

    auto first = read();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, Message(protocol::Ping{7}));
    auto next = read();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, Message(protocol::SessionList{}));
    for (int i = 0; i < 2; ++i) {
        auto end = read();
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end);
    }
}

TEST_F(FramedTransportTest, AFrameArrivingInPiecesIsReturnedWhole) {
    protocol::VideoFrame big;
    big.data.assign(300000, 0xAB);
    const Bytes bytes = frame_of(big);
    std::thread writer([&] {
        for (std::size_t at = 0; at < bytes.size(); at += 7001) {
            std::size_t n = std::min<std::size_t>(7001, bytes.size() - at);
            ASSERT_EQ(::write(feed_, bytes.data() + at, n), ssize_t(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto got = read();
    writer.join();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, Message(big));
}

// The incomplete frame left at end of stream becomes an Io error rather than a clean end.
TEST_F(FramedTransportTest, AStreamEndingInsideAFrameReportsBytesRemaining) {
    Bytes bytes = frame_of(protocol::Ping{1});
    bytes.resize(bytes.size() - 1);
    feed(bytes);
    end_feed();
    auto got = read();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), protocol::CodecError::Kind::Io);
    EXPECT_EQ(got.error().to_string(), "io error: bytes remaining on stream");
}

// A body that fails to decode costs only its own frame. A wrong magic, though, is reported on
// every later read, even with a good frame queued behind it.
TEST_F(FramedTransportTest, BadMagicIsFinalButABadBodyCostsOnlyItsFrame) {
    // A frame whose body is not CBOR, then a good one.
    Bytes bad_body = {'Z', 'P', 0x0A, 1, 0, 0, 0, 0xFF};
    Bytes good = frame_of(protocol::Ping{2});
    bad_body.insert(bad_body.end(), good.begin(), good.end());
    feed(bad_body);
    // The bad header announces a length of one, so only the 0xFF body is consumed and the next
    // read finds the Ping.
    auto bad = read();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), protocol::CodecError::Kind::Decode);
    auto after = read();
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(**after, Message(protocol::Ping{2}));

    feed(Bytes{'X', 'P', 0x0A, 1, 0, 0, 0});
    feed(good);
    for (int i = 0; i < 2; ++i) {
        auto got = read();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().to_string(), "invalid magic bytes");
    }
}

TEST_F(FramedTransportTest, SplitHalvesReadAndWriteIndependently) {
    auto [reader, writer] = std::move(*transport_).split();
    // The reader waits for a frame that has not been sent yet while the writer goes ahead.
    auto pending = asio::co_spawn(io_, reader.read(), asio::use_future);
    auto written = asio::co_spawn(io_, writer.write(protocol::Pong{9}), asio::use_future);
    // run_one lets the loop stop as soon as the write is done; run would not return while the read
    // still waits on the pipe.
    while (written.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        io_.run_one();
    }
    ASSERT_TRUE(written.get());
    const Bytes expected = frame_of(protocol::Pong{9});
    Bytes got(expected.size());
    // The bytes in the pipe must equal the codec's encoding, and the read must still be pending.
    ASSERT_EQ(::read(sent_, got.data(), got.size()), ssize_t(got.size()));
    EXPECT_EQ(got, expected);
    EXPECT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    feed(frame_of(protocol::Ping{3}));
    io_.run();
    auto message = pending.get();
    ASSERT_TRUE(message && *message);
    EXPECT_EQ(**message, Message(protocol::Ping{3}));
}

TEST_F(FramedTransportTest, AMessageTooLargeToFrameWritesNothing) {
    protocol::VideoFrame huge;
    huge.data.assign(protocol::MAX_PAYLOAD_LEN + 1, 0);
    auto result = run(transport_->write(huge));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), protocol::CodecError::Kind::PayloadTooLarge);
    auto ok = run(transport_->write(protocol::Pong{1}));
    ASSERT_TRUE(ok);
    const Bytes expected = frame_of(protocol::Pong{1});
    // Asking for one byte more than the Pong's frame shows that nothing was left in the pipe from
    // the refused write.
    Bytes got(expected.size() + 1);
    ASSERT_EQ(::read(sent_, got.data(), got.size()), ssize_t(expected.size())) << "only the Pong was sent";
}

}  // namespace
}  // namespace zephrane::framing
