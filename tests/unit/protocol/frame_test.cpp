// The frame codec on a growable buffer: partial input, bad headers, size limits, growth and
// the error texts connections log.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <cstring>

#include "cbor_builder.h"
#include "protocol/frame.h"

namespace zephrane::protocol {
namespace {

using testing::Cbor;

class FrameTest : public ::testing::Test {
protected:
    // Appends raw bytes the way a socket reader does: into prepared spare space.
    static void feed(ByteBuffer& buffer, std::span<const std::uint8_t> bytes) {
        std::size_t done = 0;
        // Copies in as much as each prepare() offers, committing every chunk before asking for
        // more, so input larger than one prepared span still goes in whole.
        while (done < bytes.size()) {
            auto space = buffer.prepare();
            const std::size_t n = std::min(space.size(), bytes.size() - done);
            std::memcpy(space.data(), bytes.data() + done, n);
            buffer.commit(n);
            done += n;
        }
    }

    static Bytes frame_of(const Message& message) {
        ByteBuffer out;
        EXPECT_TRUE(ZephraneCodec().encode(message, out).has_value());
        return Bytes(out.readable().begin(), out.readable().end());
    }

    // Seven bytes: two magic characters, the identifier, then the payload length little-endian, so
    // length 300 gives 0x2C, 0x01, 0, 0.
    static Bytes header(std::uint8_t id, std::uint32_t length, char m0 = 'Z', char m1 = 'P') {
        return {static_cast<std::uint8_t>(m0), static_cast<std::uint8_t>(m1), id,
                static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    }

    ZephraneCodec codec;
};

// A frame is the header carrying the body's exact length, followed by the body that
// Message::encode produces; Ping goes out under identifier 0x0A.
TEST_F(FrameTest, FrameLayout) {
    const Bytes frame = frame_of(Ping{.timestamp_us = 5});
    const Bytes body = Message(Ping{.timestamp_us = 5}).encode().value();
    Bytes expected = header(0x0A, static_cast<std::uint32_t>(body.size()));
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(frame, expected);
}

// Under seven bytes the header is incomplete, so decode answers need-more (a success with no
// message) and consumes nothing. This holds even for bytes that could never form a magic.
TEST_F(FrameTest, FewerThanSevenBytesAreNeverAnError) {
    for (std::size_t n = 0; n < 7; ++n) {
        ByteBuffer in;
        feed(in, Bytes(n, 'X'));  // not even a magic
        auto result = codec.decode(in);
        ASSERT_TRUE(result.has_value()) << n;
        EXPECT_FALSE(result->has_value());
        EXPECT_EQ(in.size(), n);
    }
}

// Magic is matched case-sensitively, and lengths of 16777217 and 4294967295 are refused. Each
// error repeats on a second call, and all seven header bytes stay in the buffer.
TEST_F(FrameTest, BadHeadersAreReportedEveryTimeAndLeaveTheBytes) {
    struct Case {
        Bytes bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {header(0x0A, 3, 'Z', 'Q'), "invalid magic bytes"},
        {header(0x0A, 3, 'z', 'p'), "invalid magic bytes"},
        {header(0x20, 16777217), "payload too large: 16777217 bytes (max 16777216)"},
        {header(0x20, 0xFFFFFFFFu), "payload too large: 4294967295 bytes (max 16777216)"},
    };
    for (const auto& c : cases) {
        ByteBuffer in;
        feed(in, c.bytes);
        for (int call = 0; call < 2; ++call) {
            auto result = codec.decode(in);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().to_string(), c.text);
            EXPECT_EQ(in.size(), 7u);
        }
    }
    // The same refusal keeps the announced length, both in its debug form and from
    // payload_length().
    ByteBuffer in;
    feed(in, header(0x20, 16777217));
    EXPECT_EQ(codec.decode(in).error().debug_string(), "PayloadTooLarge(16777217)");
    EXPECT_EQ(codec.decode(in).error().payload_length(), 16777217u);
}

// Encoding once with 70000 data bytes measures the body's fixed overhead. Resizing the data to
// MAX_PAYLOAD_LEN minus that overhead lands the body exactly on the limit, which the ASSERT
// confirms.
TEST_F(FrameTest, ExactlySixteenMebibytesIsAllowedBothWays) {
    // A VideoFrame whose body is exactly the limit: find the body overhead first.
    VideoFrame frame{.timestamp_us = 1, .frame_type = FrameType::Keyframe, .width = 2, .height = 2,
                     .codec = VideoCodec::Av1, .data = Bytes(70000, 1)};
    const std::size_t overhead = Message(frame).encode().value().size() - 70000;
    frame.data.assign(MAX_PAYLOAD_LEN - overhead, 0x5A);
    ASSERT_EQ(Message(frame).encode().value().size(), MAX_PAYLOAD_LEN);

    // At the limit the frame is 7 + MAX_PAYLOAD_LEN bytes, decodes back to the same VideoFrame and
    // leaves the buffer empty.
    ByteBuffer wire;
    ASSERT_TRUE(codec.encode(frame, wire).has_value());
    EXPECT_EQ(wire.size(), 7 + MAX_PAYLOAD_LEN);
    auto decoded = codec.decode(wire);
    ASSERT_TRUE(decoded.has_value() && decoded->has_value());
    EXPECT_EQ(std::get<VideoFrame>(**decoded), frame);
    EXPECT_TRUE(wire.empty());

    // One byte more is refused and nothing is written.
    frame.data.push_back(0);
    // The output already holds three bytes, which must still be its only content after the refused
    // encode.
    ByteBuffer out;
    feed(out, Bytes{1, 2, 3});
    const auto refused = codec.encode(frame, out);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "payload too large: 16777217 bytes (max 16777216)");
    EXPECT_EQ(out.size(), 3u);
}

// A header announcing MAX_PAYLOAD_LEN with no payload behind it: repeated decode calls keep
// waiting. Yet the buffer grows only once, and then has room for the whole payload.
TEST_F(FrameTest, AnnouncedFrameWaitsForItsPayloadAndGrowsTheBufferOnce) {
    ByteBuffer in;
    feed(in, header(0x20, MAX_PAYLOAD_LEN));
    const std::size_t growths = in.growth_count();
    for (int call = 0; call < 3; ++call) {
        auto result = codec.decode(in);
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(result->has_value());
    }
    EXPECT_EQ(in.growth_count(), growths + 1);
    EXPECT_GE(in.spare_capacity(), MAX_PAYLOAD_LEN);
}

// A 4 MiB frame arrives in reads of at most 64 KiB into whatever spare space prepare() offers.
// decode says need-more until the final read, and the growth count must not move after the first
// decode call.
TEST_F(FrameTest, LargeFrameArrivingInSmallReadsCostsOneGrowth) {
    const VideoFrame frame{.timestamp_us = 7, .frame_type = FrameType::Inter, .width = 1920,
                           .height = 1080, .codec = VideoCodec::H264, .data = Bytes(4 << 20, 0x33)};
    const Bytes wire = frame_of(frame);
    ByteBuffer in;
    std::size_t offset = 0;
    std::optional<Message> received;
    std::size_t growths_after_header = 0;
    while (offset < wire.size()) {
        // The reader takes whatever spare space there is, up to 64 KiB per read.
        auto space = in.prepare();
        const std::size_t n = std::min({space.size(), wire.size() - offset, std::size_t{64 << 10}});
        std::memcpy(space.data(), wire.data() + offset, n);
        in.commit(n);
        offset += n;
        auto result = codec.decode(in);
        ASSERT_TRUE(result.has_value());
        // Recorded after the first decode call; no later read may add to it.
        if (growths_after_header == 0) {
            growths_after_header = in.growth_count();
        }
        if (offset < wire.size()) {
            ASSERT_FALSE(result->has_value());
        } else {
            received = std::move(*result);
        }
    }
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(std::get<VideoFrame>(*received), frame);
    EXPECT_EQ(in.growth_count(), growths_after_header);
    EXPECT_LE(in.growth_count(), 2u);  // the first small allocation, then the frame's
}

// Three frames are concatenated into one stream, then decoded in two ways.
TEST_F(FrameTest, FramesSplitAndJoinedAnyWay) {
    const std::vector<Message> messages = {Ping{.timestamp_us = 1}, SessionEnd{.reason = "bye"},
                                           SessionList{}};
    Bytes stream;
    for (const auto& m : messages) {
        const Bytes f = frame_of(m);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // All at once: successive calls return them in order.
    {
        ByteBuffer in;
        feed(in, stream);
        for (const auto& m : messages) {
            EXPECT_EQ(codec.decode(in).value(), m);
        }
        // Once every frame is taken, decode on the empty buffer is a success with no message.
        EXPECT_EQ(codec.decode(in).value(), std::nullopt);
    }
    // Byte by byte: each message appears exactly when its last byte arrives.
    {
        ByteBuffer in;
        std::vector<Message> got;
        std::vector<std::size_t> at;
        // Fed one byte at a time, each message appears exactly when its last byte is committed.
        // The first appears at the first frame's length, the last at the end of the stream.
        for (std::size_t i = 0; i < stream.size(); ++i) {
            feed(in, std::span(stream).subspan(i, 1));
            auto result = codec.decode(in);
            ASSERT_TRUE(result.has_value());
            if (*result) {
                got.push_back(std::move(**result));
                at.push_back(i + 1);
            }
        }
        EXPECT_EQ(got, messages);
        EXPECT_EQ(at.back(), stream.size());
        EXPECT_EQ(at.front(), frame_of(messages[0]).size());
    }
}

// An empty body under identifier 0x0C, then a two-byte body that does not decode, then a good
// Pong. Each failure consumes only its own frame, so the Pong decodes and the buffer ends empty.
TEST_F(FrameTest, BadBodyCostsOnlyItsOwnFrame) {
    ByteBuffer in;
    feed(in, header(0x0C, 0));  // empty body
    Bytes junk = header(0x01, 2);
    junk.insert(junk.end(), {0xA1, 0x00});
    feed(in, junk);
    feed(in, frame_of(Pong{.timestamp_us = 9}));

    auto empty = codec.decode(in);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind(), CodecError::Kind::Decode);
    // The prefix appears twice because the codec error's text wraps the decode error's own text,
    // as the CodecError test shows.
    EXPECT_EQ(empty.error().to_string(), "decode error: decode error: unexpected end of input");
    auto bad = codec.decode(in);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), CodecError::Kind::Decode);
    EXPECT_EQ(codec.decode(in).value(), Message(Pong{.timestamp_us = 9}));
    EXPECT_TRUE(in.empty());
}

// The body alone picks the message: a SessionEnd body under Ping's identifier still decodes as
// SessionEnd.
TEST_F(FrameTest, IdentifierByteIsIgnoredWhenReading) {
    const Bytes body = Message(SessionEnd{.reason = "x"}).encode().value();
    Bytes wire = header(static_cast<std::uint8_t>(MessageId::Ping), static_cast<std::uint32_t>(body.size()));
    wire.insert(wire.end(), body.begin(), body.end());
    ByteBuffer in;
    feed(in, wire);
    EXPECT_EQ(codec.decode(in).value(), Message(SessionEnd{.reason = "x"}));
}

// Invalid UTF-8 in a text field fails the encode, and the one byte already in the buffer stays its
// only content.
TEST_F(FrameTest, EncodeFailureWritesNothing) {
    ByteBuffer out;
    feed(out, Bytes{9});
    const auto result = codec.encode(AuthResponse{.username = "u\xC0", .credential = "p"}, out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "encode error: encode error: invalid UTF-8 in field `username`");
    EXPECT_EQ(out.size(), 1u);
}

// decode_eof succeeds on an empty buffer, while three leftover bytes become an Io error carrying
// StreamError::BytesRemaining.
TEST_F(FrameTest, EndOfStream) {
    ByteBuffer in;
    EXPECT_TRUE(ZephraneCodec::decode_eof(in).has_value());
    feed(in, Bytes{'Z', 'P', 1});
    const auto eof = ZephraneCodec::decode_eof(in);
    ASSERT_FALSE(eof.has_value());
    EXPECT_EQ(eof.error().to_string(), "io error: bytes remaining on stream");
    EXPECT_EQ(*eof.error().io_error(), StreamError::BytesRemaining);
}

// to_string puts a kind label before the cause's own text. cause() is that inner text, present for
// decode, encode and io errors but absent for the invalid-magic and too-large ones. to_error links
// it as the next Error in the chain.
TEST(CodecError, TextsDebugFormsAndCauses) {
    const auto decode = CodecError::decode(DecodeError("missing field `audio`"));
    EXPECT_EQ(decode.to_string(), "decode error: decode error: missing field `audio`");
    EXPECT_EQ(decode.cause(), "decode error: missing field `audio`");
    EXPECT_EQ(decode.debug_string(), "Decode(DecodeError(\"missing field `audio`\"))");

    const auto encode = CodecError::encode(EncodeError("boom"));
    EXPECT_EQ(encode.to_string(), "encode error: encode error: boom");
    EXPECT_EQ(encode.cause(), "encode error: boom");
    EXPECT_EQ(encode.debug_string(), "Encode(EncodeError(\"boom\"))");

    const auto io = CodecError::io(std::make_error_code(std::errc::connection_reset));
    EXPECT_EQ(io.to_string(), "io error: " + std::make_error_code(std::errc::connection_reset).message());
    EXPECT_EQ(io.cause(), std::make_error_code(std::errc::connection_reset).message());
    EXPECT_TRUE(io.debug_string().starts_with("Io("));

    EXPECT_EQ(CodecError::invalid_magic().cause(), std::nullopt);
    EXPECT_EQ(CodecError::invalid_magic().debug_string(), "InvalidMagic");
    EXPECT_EQ(CodecError::payload_too_large(5).cause(), std::nullopt);

    const Error chain = decode.to_error();
    EXPECT_EQ(chain.message(), "decode error: decode error: missing field `audio`");
    ASSERT_NE(chain.cause(), nullptr);
    EXPECT_EQ(chain.cause()->message(), "decode error: missing field `audio`");
    EXPECT_EQ(CodecError::invalid_magic().to_error().cause(), nullptr);
}

// The first two bytes are consumed, so room for capacity - 3 more bytes exists only once the three
// live bytes move to the storage's start. Capacity and contents stay the same, and consuming those
// bytes leaves the whole capacity spare.
TEST(ByteBufferTest, FrontRemovalAndReuse) {
    ByteBuffer buffer;
    const Bytes data{1, 2, 3, 4, 5};
    buffer.append(data);
    buffer.consume(2);
    EXPECT_EQ(Bytes(buffer.readable().begin(), buffer.readable().end()), (Bytes{3, 4, 5}));
    const std::size_t capacity = buffer.capacity();
    // Filling the rest of the storage slides the live bytes down instead of reallocating.
    buffer.reserve(capacity - 3);
    EXPECT_EQ(buffer.capacity(), capacity);
    EXPECT_EQ(Bytes(buffer.readable().begin(), buffer.readable().end()), (Bytes{3, 4, 5}));
    buffer.consume(3);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.spare_capacity(), capacity);
}

// How often `secret` occurs in the whole storage of the buffer, readable or not. Only valid
// while the buffer is empty (its readable bytes then start at the storage's start).
std::size_t copies_in_storage(const ByteBuffer& buffer, std::string_view secret) {
    // Searches the full capacity, readable or not, and restarts one past each match so overlapping
    // occurrences are counted too.
    const std::string_view storage(reinterpret_cast<const char*>(buffer.data()), buffer.capacity());
    std::size_t count = 0;
    for (auto at = storage.find(secret); at != std::string_view::npos; at = storage.find(secret, at + 1)) {
        ++count;
    }
    return count;
}

// Bytes taken out of the buffer (a password, say) can be wiped, and sliding the live bytes
// down leaves no second copy behind.
TEST(ByteBufferTest, WipedBytesAndSlidBytesLeaveNoCopies) {
    const std::string secret = "S3cret-pass-phrase";
    auto bytes_of = [](std::string_view text) { return Bytes(text.begin(), text.end()); };

    // After the header and secret are consumed and wipe_unread runs, the readable bytes are still
    // next. Once those are consumed, no copy of the secret remains anywhere in storage.
    ByteBuffer buffer;
    buffer.append(bytes_of("frame header"));
    buffer.append(bytes_of(secret));
    buffer.append(bytes_of("next"));
    buffer.consume(12 + secret.size());
    buffer.wipe_unread();
    EXPECT_EQ(Bytes(buffer.readable().begin(), buffer.readable().end()), bytes_of("next"));
    buffer.consume(4);
    EXPECT_EQ(copies_in_storage(buffer, secret), 0u);

    // The live bytes (with the secret) slide to the front: the old place is cleared.
    buffer.append(Bytes(100, 'j'));
    buffer.append(bytes_of(secret));
    buffer.consume(100);
    // Reserving capacity minus the secret's length forces the 100-byte gap to close by sliding.
    // Afterwards the storage holds only the slid copy, until wipe_unread clears it.
    const std::size_t capacity = buffer.capacity();
    buffer.reserve(capacity - secret.size());
    ASSERT_EQ(buffer.capacity(), capacity) << "slid, not reallocated";
    buffer.consume(secret.size());
    EXPECT_EQ(copies_in_storage(buffer, secret), 1u) << "the slid copy only";
    buffer.wipe_unread();
    EXPECT_EQ(copies_in_storage(buffer, secret), 0u);
}

}  // namespace
}  // namespace zephrane::protocol
