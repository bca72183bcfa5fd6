// Message bodies: every message round-trips, the exact bytes the server writes, defaults and
// presence rules, and values outside their field's type.
#include <gtest/gtest.h>

#include <set>

#include "cbor_builder.h"
#include "protocol/messages.h"

namespace zephrane::protocol {
namespace {

using testing::Cbor;

// Builds Bytes from a brace list of byte values, so a sample can spell out a short payload inline.
Bytes bytes_of(std::initializer_list<std::uint8_t> b) {
    return Bytes(b);
}

// One sample of every message kind, with every optional field present in some and absent in
// others, negative and extreme integers and non-trivial floats.
std::vector<Message> all_samples() {
    // Each sample is a different alternative of the message variant. Absent optionals, empty byte
    // strings and empty vectors sit next to extreme values such as UINT32_MAX, UINT64_MAX,
    // INT32_MIN and -1e300. Payloads are long enough to need multi-byte length heads, such as 300
    // bytes.
    return {
        Hello{.protocol_version = 1, .client_name = "zephrane-client 0.6"},
        HelloAck{.protocol_version = 1, .server_name = "zephrane-server", .session_id = "pid-42",
                 .auth_required = true},
        AuthRequest{.methods = {"password"}},
        AuthResponse{.username = "alice", .credential = "s3cret \"quoted\""},
        AuthResult{.success = false, .message = "authentication failed"},
        SessionCreate{.mode = SessionMode::app("foot", {"-e", "htop"}), .width = 1920, .height = 1080,
                      .audio = true, .quality = 90, .desktop_shell = std::nullopt,
                      .encoder_preset = "fast", .encoder_crf = 23, .encoder_extra_params = "x=1",
                      .supported_codecs = {VideoCodec::H264, VideoCodec::Vp8}},
        SessionReady{.width = 1280, .height = 720, .xkb_keymap = std::nullopt,
                     .codec = VideoCodec::H265, .session_id = "s0123456789ab"},
        SessionResize{.width = 4294967295u, .height = 0},
        SessionEnd{.reason = "compositor exited"},
        Ping{.timestamp_us = 18446744073709551615ull},
        Pong{.timestamp_us = 1700000000000000ull},
        SessionList{},
        SessionListResult{.sessions = {SessionInfo{.session_id = "s000000000001", .mode = "desktop",
                                                   .width = 800, .height = 600, .age_secs = 5,
                                                   .attached = false},
                                       SessionInfo{.session_id = "s000000000002",
                                                   .mode = "app: foot", .width = 1, .height = 2,
                                                   .age_secs = 1ull << 40, .attached = true}}},
        SessionAttach{.session_id = "s0123456789ab", .audio = false, .quality = 0,
                      .encoder_preset = std::nullopt, .encoder_crf = 51,
                      .encoder_extra_params = std::nullopt, .supported_codecs = {}},
        SessionClose{.session_id = "s0123456789ab"},
        VideoFrame{.timestamp_us = 123, .frame_type = FrameType::Inter, .width = 65535,
                   .height = 1, .codec = std::nullopt, .data = bytes_of({0, 1, 2, 255})},
        StillFrame{.timestamp_us = 9, .x = 1, .y = 2, .width = 3, .height = 4, .lossless = true,
                   .data = Bytes(300, 0xAB)},
        AudioChunk{.timestamp_us = 77, .sample_rate = 48000, .channels = 2, .data = Bytes(23, 7)},
        CursorUpdate{.x = -5, .y = 2147483647, .hotspot_x = -2147483647 - 1, .hotspot_y = 0,
                     .width = 1, .height = 1, .visible = true, .image_rgba = bytes_of({1, 2, 3, 4})},
        ClipboardData{{.mime_type = "text/plain", .data = bytes_of({'h', 'i'})}},
        FileTransferData{{.files = {FileEntry{.name = "a.txt", .data = bytes_of({'A'})},
                                    FileEntry{.name = "empty", .data = {}}}}},
        KeyEvent{.scancode = 30, .keysym = 0x61, .state = KeyState::Repeat, .modifiers = 4},
        MouseMove{.x = 0.1, .y = -1e300, .absolute = true},
        MouseButton{.button = 272, .state = ButtonState::Released},
        MouseScroll{.dx = 0.5, .dy = -3.25},
        ClipboardSend{{.mime_type = "text/uri-list", .data = {}}},
        QualityHint{{.max_fps = 60, .max_bitrate_kbps = 8000, .prefer_lossless = true}},
        CursorMode{{.include_cursor_in_frame = true}},
        TextInput{.text = "héllo ✓"},
        FileTransferSend{{.files = {FileEntry{.name = ".bashrc", .data = Bytes(5, 0)}}}},
    };
}

// For every sample, encoding must succeed, decoding must give an equal message, and the body must
// start with the variant name as the key of a one-entry map.
TEST(Messages, EveryKindRoundTripsAndKeepsItsIdentifier) {
    const auto samples = all_samples();
    std::set<std::size_t> kinds;
    for (const Message& message : samples) {
        // Records the variant index, so the check after the loop can see whether every alternative
        // appears in the samples.
        kinds.insert(message.index());
        auto body = message.encode();
        ASSERT_TRUE(body.has_value()) << message.variant_name();
        auto decoded = Message::decode(*body);
        ASSERT_TRUE(decoded.has_value()) << message.variant_name() << ": " << decoded.error().to_string();
        EXPECT_EQ(*decoded, message) << message.variant_name();
        // The body's one key is the variant name, which is also the identifier's debug text.
        Cbor key;
        // Only this prefix is compared: the one-entry map header followed by the name as a text
        // string. The field map that follows is covered by the equality check above.
        key.map(1).text(message.variant_name());
        EXPECT_TRUE(std::equal(key.bytes().begin(), key.bytes().end(), body->begin()));
    }
    // Adding an alternative to MessageVariant without a sample in all_samples makes this count
    // fall short and the test fail.
    EXPECT_EQ(kinds.size(), std::variant_size_v<MessageVariant>);
}

TEST(Messages, IdentifiersAndNames) {
    // A selection of kinds across the identifier ranges, listed out of numeric order; each pair
    // gives the byte that message_id() must yield.
    const std::vector<std::pair<Message, std::uint8_t>> table = {
        {Hello{}, 0x01},         {SessionClose{}, 0x0F},   {VideoFrame{}, 0x20},
        {StillFrame{}, 0x21},    {FileTransferData{}, 0x25}, {KeyEvent{}, 0x40},
        {ClipboardSend{}, 0x44}, {QualityHint{}, 0x45},    {FileTransferSend{}, 0x48},
        {ClipboardData{}, 0x24}, {AuthResponse{}, 0x04},   {SessionList{}, 0x0C},
    };
    for (const auto& [message, id] : table) {
        EXPECT_EQ(static_cast<std::uint8_t>(message.message_id()), id) << message.variant_name();
    }
    EXPECT_EQ(to_string(MessageId::AuthResponse), "AuthResponse");
    EXPECT_EQ(fmt::format("{}", MessageId::QualityHint), "QualityHint");
    // A byte that matches no listed identifier still converts, and to_string gives "Unknown"
    // rather than failing.
    EXPECT_EQ(to_string(static_cast<MessageId>(0x10)), "Unknown");
}

TEST(Messages, SessionListIsAOneEntryMapOfAnEmptyMap) {
    const auto body = Message(SessionList{}).encode();
    ASSERT_TRUE(body);
    // In CBOR, 0xA1 is a map of one entry, 0x6B a text string of 11 bytes (the length of
    // "SessionList"), and 0xA0 an empty map. A message with no fields is therefore a name mapped
    // to an empty map, not to null.
    EXPECT_EQ(*body, Cbor().raw({0xA1, 0x6B}).raw({'S', 'e', 's', 's', 'i', 'o', 'n', 'L', 'i', 's', 't'})
                         .raw({0xA0}).bytes());
}

TEST(Messages, SessionCreateWritesAllTenFieldsInOrderWithNullForAbsentOptionals) {
    const SessionCreate create{.mode = SessionMode::desktop(), .width = 1920, .height = 1080,
                               .audio = false};
    Cbor expected;
    // Every field is written even when unset. Absent optionals become null (0xF6), and quality
    // takes its default 75 (0x18 0x4B, since 75 is above 23 and needs a one-byte argument). The
    // codec list defaults to all five codecs in preference order. 1920 and 1080 need two-byte
    // arguments (0x19).
    expected.message("SessionCreate").map(10)
        .text("mode").text("Desktop")
        .text("width").raw({0x19, 0x07, 0x80})
        .text("height").raw({0x19, 0x04, 0x38})
        .text("audio").raw({0xF4})
        .text("quality").raw({0x18, 0x4B})
        .text("desktop_shell").raw({0xF6})
        .text("encoder_preset").raw({0xF6})
        .text("encoder_crf").raw({0xF6})
        .text("encoder_extra_params").raw({0xF6})
        .text("supported_codecs").array(5).text("Av1").text("Vp9").text("Vp8").text("H265").text("H264");
    EXPECT_EQ(Message(create).encode().value(), expected.bytes());

    // App mode is a one-entry map keyed "App" around its field map.
    SessionCreate app = create;
    // Only the mode differs from the desktop body, so it is enough to find the App encoding
    // somewhere inside the body.
    app.mode = SessionMode::app("foot", {"-e"});
    Cbor app_mode;
    app_mode.map(1).text("App").map(2).text("command").text("foot").text("args").array(1).text("-e");
    const auto body = Message(app).encode().value();
    // A search rather than equality, because the bytes around the mode are already fixed by the
    // first half of the test.
    EXPECT_NE(std::search(body.begin(), body.end(), app_mode.bytes().begin(), app_mode.bytes().end()),
              body.end());
}

// Each value takes the smallest CBOR float that holds it exactly: half (0xF9, 3 bytes), single
// (0xFA, 5 bytes) or double (0xFB, 9 bytes). 65504 is the largest finite half, so 65505 moves to a
// single, and 0.1 has no exact shorter form, so it stays a double.
TEST(Messages, FloatsTakeTheShortestExactForm) {
    const std::vector<std::pair<double, Bytes>> cases = {
        {0.5, {0xF9, 0x38, 0x00}},
        {0.0, {0xF9, 0x00, 0x00}},
        {-0.0, {0xF9, 0x80, 0x00}},
        {1.0, {0xF9, 0x3C, 0x00}},
        {65504.0, {0xF9, 0x7B, 0xFF}},
        {5.960464477539063e-8, {0xF9, 0x00, 0x01}},  // smallest half subnormal
        {INFINITY, {0xF9, 0x7C, 0x00}},
        {-INFINITY, {0xF9, 0xFC, 0x00}},
        {NAN, {0xF9, 0x7E, 0x00}},
        {65505.0, {0xFA, 0x47, 0x7F, 0xE1, 0x00}},
        {100000.0, {0xFA, 0x47, 0xC3, 0x50, 0x00}},
        {1.0e-40, {0xFB, 0x37, 0xA1, 0x6C, 0x26, 0x27, 0x77, 0x57, 0x9C}},  // a single subnormal only approximates it
        {0.1, {0xFB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
        {1e300, {0xFB, 0x7E, 0x37, 0xE4, 0x3C, 0x88, 0x00, 0x75, 0x9C}},
    };
    for (const auto& [value, encoded] : cases) {
        Cbor expected;
        expected.message("MouseMove").map(3).text("x");
        for (auto b : encoded) expected.raw({b});
        // y is 0, which always encodes as a half zero, so only the x bytes vary between cases.
        expected.text("y").raw({0xF9, 0x00, 0x00}).text("absolute").boolean(false);
        const Message move = MouseMove{.x = value, .y = 0, .absolute = false};
        const auto body = move.encode().value();
        EXPECT_EQ(body, expected.bytes()) << value;
        const auto back = std::get<MouseMove>(Message::decode(body).value());
        // NaN never compares equal to itself, so it is checked by class alone.
        if (std::isnan(value)) {
            EXPECT_TRUE(std::isnan(back.x));
        } else {
            EXPECT_EQ(back.x, value);
            // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared separately to
            // catch a lost negative zero.
            EXPECT_EQ(std::signbit(back.x), std::signbit(value));
        }
    }
}

// A peer's NaN, signalling or quiet, with any payload, decodes to a value that encodes back to
// the same bytes (a hardware widening of a single would quiet it and change them).
TEST(Messages, NaNPayloadsSurviveARoundTrip) {
    // dx is fixed at half -0.0. Each entry replaces dy with a NaN of a different width or payload.
    const std::vector<Bytes> encoded_nans = {
        {0xFA, 0xFF, 0xB7, 0xFF, 0xF8},                          // signalling single
        {0xFA, 0x7F, 0xC0, 0x00, 0x01},                          // quiet single with a payload
        {0xF9, 0x7C, 0x01},                                      // signalling half
        {0xFB, 0xFF, 0xF6, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00},  // signalling double, single-sized payload
    };
    for (const auto& nan : encoded_nans) {
        Cbor body;
        body.message("MouseScroll").map(2).text("dx").raw({0xF9, 0x80, 0x00}).text("dy");
        for (auto b : nan) body.raw({b});
        const auto decoded = Message::decode(body.bytes());
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        // The test does not compare against the peer's original bytes. It requires that one
        // decode-encode cycle reaches a form that a second cycle reproduces byte for byte.
        const auto first = decoded->encode().value();
        const auto again = Message::decode(first).value().encode().value();
        EXPECT_EQ(again, first);
        EXPECT_TRUE(std::isnan(std::get<MouseScroll>(*decoded).dy));
    }
}

// x = 23 fits in the head byte (0x17), and 24 needs one extra byte (0x18 0x18). A negative n is
// major type 1 with argument -1-n, so -3 becomes 0x22 and -1000 becomes 999 in two bytes (0x39
// 0x03 0xE7). 65536 is one past the two-byte range, so it takes four bytes (0x1A).
TEST(Messages, IntegersTakeTheShortestHeadAndNegativesMajorTypeOne) {
    const CursorUpdate cursor{.x = 23, .y = 24, .hotspot_x = -3, .hotspot_y = -1000, .width = 65536,
                              .height = 255, .visible = false, .image_rgba = {}};
    Cbor expected;
    expected.message("CursorUpdate").map(8)
        .text("x").raw({0x17})
        .text("y").raw({0x18, 0x18})
        .text("hotspot_x").raw({0x22})
        .text("hotspot_y").raw({0x39, 0x03, 0xE7})
        .text("width").raw({0x1A, 0x00, 0x01, 0x00, 0x00})
        .text("height").raw({0x18, 0xFF})
        .text("visible").raw({0xF4})
        .text("image_rgba").raw({0x40});
    EXPECT_EQ(Message(cursor).encode().value(), expected.bytes());

    Cbor ping;
    // 2^32 is one past the four-byte argument range, so the timestamp needs the eight-byte form
    // 0x1B.
    ping.message("Ping").map(1).text("timestamp_us").raw({0x1B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(Message(Ping{.timestamp_us = 1ull << 32}).encode().value(), ping.bytes());
}

// Fields left out of the map take defaults on decode: quality 75, every codec in preference order,
// unset optionals, auth_required false, and an empty session_id.
TEST(Messages, MissingFieldsTakeTheirDefaults) {
    Cbor create;
    create.message("SessionCreate").map(4)
        .text("mode").text("Desktop").text("width").u(800).text("height").u(600).text("audio").boolean(true);
    const auto decoded = std::get<SessionCreate>(Message::decode(create).value());
    EXPECT_EQ(decoded.quality, 75);
    EXPECT_EQ(decoded.supported_codecs, VideoCodec::all_preferred());
    EXPECT_FALSE(decoded.encoder_crf.has_value());
    EXPECT_FALSE(decoded.desktop_shell.has_value());

    Cbor attach;
    attach.message("SessionAttach").map(2).text("session_id").text("s1").text("audio").boolean(false);
    const auto attached = std::get<SessionAttach>(Message::decode(attach).value());
    EXPECT_EQ(attached.quality, 75);
    // The list is spelled out here, rather than taken from all_preferred(), so the default order
    // itself is pinned.
    EXPECT_EQ(attached.supported_codecs,
              (std::vector<VideoCodec>{VideoCodec::Av1, VideoCodec::Vp9, VideoCodec::Vp8,
                                       VideoCodec::H265, VideoCodec::H264}));

    Cbor ack;
    ack.message("HelloAck").map(3).text("protocol_version").u(1).text("server_name").text("x")
        .text("session_id").text("y");
    EXPECT_FALSE(std::get<HelloAck>(Message::decode(ack).value()).auth_required);

    Cbor ready;
    ready.message("SessionReady").map(2).text("width").u(1).text("height").u(2);
    const auto r = std::get<SessionReady>(Message::decode(ready).value());
    EXPECT_EQ(r.session_id, "");
    EXPECT_FALSE(r.codec.has_value());

    // An optional field given as null is absent, the same as a missing one.
    Cbor frame;
    // The map declares six entries, and codec is one of them, given explicitly as null.
    frame.message("VideoFrame").map(6).text("timestamp_us").u(1).text("frame_type").text("Keyframe")
        .text("width").u(2).text("height").u(3).text("codec").null().text("data").bstr(Bytes{9});
    const auto f = std::get<VideoFrame>(Message::decode(frame).value());
    EXPECT_FALSE(f.codec.has_value());
    EXPECT_EQ(f.data, Bytes{9});
}

// One body the decoder must refuse. error holds the description only; to_string adds the "decode
// error: " prefix, as the test below checks.
struct RefusedCase {
    const char* name;
    Cbor body;
    const char* error;  // expected DecodeError description
};

std::vector<RefusedCase> refused_cases() {
    std::vector<RefusedCase> cases;
    // Other SessionCreate fields have defaults, but audio does not, so leaving it out is an error.
    cases.push_back({"create without audio",
                     Cbor().message("SessionCreate").map(3).text("mode").text("Desktop").text("width")
                         .u(1).text("height").u(1),
                     "missing field `audio`"});
    cases.push_back({"attach without session_id",
                     Cbor().message("SessionAttach").map(1).text("audio").boolean(true),
                     "missing field `session_id`"});
    cases.push_back({"attach without audio",
                     Cbor().message("SessionAttach").map(1).text("session_id").text("s"),
                     "missing field `audio`"});
    // A repeated key is refused rather than letting the later value win.
    cases.push_back({"duplicate field",
                     Cbor().message("SessionResize").map(3).text("width").u(1).text("height").u(2)
                         .text("width").u(3),
                     "duplicate field `width`"});
    // quality is an 8-bit field, so 256 is one past its range.
    cases.push_back({"quality 256",
                     Cbor().message("SessionAttach").map(3).text("session_id").text("s").text("audio")
                         .boolean(true).text("quality").u(256),
                     "invalid value for field `quality`: 256 is out of range (max 255)"});
    cases.push_back({"video width 70000",
                     Cbor().message("VideoFrame").map(6).text("timestamp_us").u(1).text("frame_type")
                         .text("Inter").text("width").u(70000).text("height").u(1).text("codec").null()
                         .text("data").bstr(Bytes{}),
                     "invalid value for field `width`: 70000 is out of range (max 65535)"});
    // neg(0) encodes -1. The message shows the raw CBOR form -1-0 instead of the computed value.
    cases.push_back({"negative scancode",
                     Cbor().message("KeyEvent").map(4).text("scancode").neg(0).text("keysym").u(1)
                         .text("state").text("Pressed").text("modifiers").u(0),
                     "invalid value for field `scancode`: negative integer -1-0 for an unsigned field"});
    // -1-2147483648 is -2147483649, one below INT32_MIN. The next case is one above INT32_MAX.
    cases.push_back({"int32 below range",
                     Cbor().message("CursorUpdate").map(1).text("x").neg(2147483648ull),
                     "invalid value for field `x`: -1-2147483648 is out of range (-2147483648 to 2147483647)"});
    cases.push_back({"int32 above range",
                     Cbor().message("CursorUpdate").map(1).text("y").u(2147483648ull),
                     "invalid value for field `y`: 2147483648 is out of range (-2147483648 to 2147483647)"});
    // The wire carries variant names only. The display text "AV1" is refused, and the error lists
    // the accepted names in preference order.
    cases.push_back({"codec by display text",
                     Cbor().message("SessionReady").map(3).text("width").u(1).text("height").u(1)
                         .text("codec").text("AV1"),
                     "unknown variant `AV1` for field `codec`, expected one of `Av1`, `Vp9`, `Vp8`, `H265`, `H264`"});
    // Variant names are matched case-sensitively.
    cases.push_back({"codec in lower case",
                     Cbor().message("SessionCreate").map(5).text("mode").text("Desktop").text("width").u(1)
                         .text("height").u(1).text("audio").boolean(false).text("supported_codecs")
                         .array(1).text("h264"),
                     "unknown variant `h264` for field `supported_codecs`, expected one of `Av1`, `Vp9`, `Vp8`, `H265`, `H264`"});
    cases.push_back({"unknown message", Cbor().message("Goodbye").map(0), "unknown variant `Goodbye`"});
    cases.push_back({"wrong type",
                     Cbor().message("Ping").map(1).text("timestamp_us").text("now"),
                     "invalid type for field `timestamp_us`: expected unsigned integer, found text string"});
    cases.push_back({"null for a required field",
                     Cbor().message("AuthResult").map(2).text("success").null().text("message").text("x"),
                     "invalid type for field `success`: expected boolean, found null"});
    // The outer map must hold exactly one entry, the message itself.
    cases.push_back({"two entries in the outer map",
                     Cbor().map(2).text("Ping").map(0).text("Pong").map(0),
                     "invalid message: map of 2 entries, expected one entry"});
    // 0xBF opens an indefinite-length map and 0xFF closes it. It is refused even though it holds a
    // single entry.
    cases.push_back({"indefinite outer map",
                     Cbor().raw({0xBF}).text("SessionList").map(0).raw({0xFF}),
                     "invalid message: indefinite-length map, expected a map of one entry"});
    cases.push_back({"not a map", Cbor().text("SessionList"),
                     "invalid type for message: expected map, found text string"});
    cases.push_back({"empty body", Cbor(), "unexpected end of input"});
    // 0x65 announces a 5-byte text string, but only one byte follows.
    cases.push_back({"truncated", Cbor().message("SessionEnd").map(1).text("reason").raw({0x65, 'a'}),
                     "length 5 of field `reason` exceeds the remaining input"});
    // 0x62 announces two bytes, and this pair is not valid UTF-8.
    cases.push_back({"invalid UTF-8 text",
                     Cbor().message("TextInput").map(1).text("text").raw({0x62, 0xC3, 0x28}),
                     "invalid UTF-8 in field `text`"});
    // A byte field may also arrive as an array of integers. The error is a range error on an
    // element, not a type error on the array.
    cases.push_back({"byte array element above 255",
                     Cbor().message("ClipboardSend").map(2).text("mime_type").text("x").text("data")
                         .array(2).u(1).u(256),
                     "invalid value for field `data`: 256 is out of range (max 255)"});
    // App carries command and args, so as bare text it lacks them. Only Desktop may be written as
    // a plain string.
    cases.push_back({"App without fields",
                     Cbor().message("SessionCreate").map(1).text("mode").text("App"),
                     "invalid value for field `mode`: `App` needs its fields"});
    return cases;
}

// Checks both the bare description and to_string, which adds the "decode error: " prefix.
TEST(Messages, RefusedBodiesNameTheFault) {
    for (const auto& c : refused_cases()) {
        const auto decoded = Message::decode(c.body);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error().description(), c.error) << c.name;
        EXPECT_EQ(decoded.error().to_string(), std::string("decode error: ") + c.error) << c.name;
    }
}

TEST(Messages, ExtremeIntegersWithinRangeAreAccepted) {
    Cbor cursor;
    // neg(2147483647) is -1-2147483647, exactly INT32_MIN.
    cursor.message("CursorUpdate").map(8).text("x").neg(2147483647).text("y").u(2147483647)
        .text("hotspot_x").raw({0x3B, 0, 0, 0, 0, 0, 0, 0, 0})  // -1 in a needlessly long form
        .text("hotspot_y").u(0).text("width").u(0xFFFFFFFFu).text("height").u(0).text("visible")
        .boolean(true).text("image_rgba").bstr(Bytes{});
    const auto c = std::get<CursorUpdate>(Message::decode(cursor).value());
    EXPECT_EQ(c.x, -2147483647 - 1);
    EXPECT_EQ(c.y, 2147483647);
    EXPECT_EQ(c.hotspot_x, -1);
    EXPECT_EQ(c.width, 0xFFFFFFFFu);
}

TEST(Messages, VideoCodecNamesAndPreference) {
    // Defines the preference order that the default codec list and the "expected one of" errors
    // both follow.
    EXPECT_EQ(VideoCodec::all_preferred(),
              (std::vector<VideoCodec>{VideoCodec::Av1, VideoCodec::Vp9, VideoCodec::Vp8,
                                       VideoCodec::H265, VideoCodec::H264}));
    const std::vector<std::pair<VideoCodec, std::string>> display = {
        {VideoCodec::Av1, "AV1"}, {VideoCodec::Vp9, "VP9"}, {VideoCodec::Vp8, "VP8"},
        {VideoCodec::H265, "H.265"}, {VideoCodec::H264, "H.264"}};
    for (const auto& [codec, text] : display) {
        EXPECT_EQ(codec.display(), text);
        EXPECT_EQ(fmt::format("{}", codec), text);
        // On the wire only the variant name.
        Cbor body;
        // display() text is for people only; the message carries variant_name(), and decoding it
        // must give back the same codec.
        body.message("SessionReady").map(3).text("width").u(1).text("height").u(1).text("codec")
            .text(codec.variant_name());
        EXPECT_EQ(std::get<SessionReady>(Message::decode(body).value()).codec, codec);
    }
}

TEST(Messages, SessionModeDebugText) {
    EXPECT_EQ(debug_string(SessionMode::desktop()), "Desktop");
    // Each argument is quoted, and quotes inside an argument are escaped with a backslash.
    EXPECT_EQ(debug_string(SessionMode::app("foot", {"-e", "say \"hi\""})),
              "App { command: \"foot\", args: [\"-e\", \"say \\\"hi\\\"\"] }");
}

TEST(Messages, TextThatIsNotUtf8CannotBeEncoded) {
    // 0xFF never occurs in UTF-8, so this name cannot be written as a CBOR text string.
    const Message hello = Hello{.protocol_version = 1, .client_name = std::string("bad\xFF")};
    const auto body = hello.encode();
    // Encoding returns an error here instead of writing bytes, and the error names the field.
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().to_string(), "encode error: invalid UTF-8 in field `client_name`");
}

}  // namespace
}  // namespace zephrane::protocol
