// What the body reader accepts beyond the form the server writes, and how it refuses input
// built to exhaust it.
#include <gtest/gtest.h>

#include "cbor_builder.h"
#include "protocol/messages.h"

namespace zephrane::protocol {
namespace {

using testing::Cbor;

// The same ClipboardSend in many spellings a general CBOR encoder might produce.
TEST(BodyReader, AcceptsEveryAllowedSpellingOfTheSameMessage) {
    const Message expected = ClipboardSend{{.mime_type = "text/plain", .data = Bytes{1, 2, 3}}};
    const Bytes data{1, 2, 3};
    // Each body is an outer one-entry map from the variant name to the field map, as message()
    // builds it, and every spelling must decode to the same ClipboardSend. In the unknown-keys
    // case the map declares four entries, with extra appearing twice, so a repeated unknown key is
    // skipped as well. In the last case, the bytes after the complete outer map are never read.
    const std::vector<std::pair<const char*, Cbor>> spellings = {
        {"as written", Cbor().message("ClipboardSend").map(2).text("mime_type").text("text/plain")
                           .text("data").bstr(data)},
        {"keys in another order", Cbor().message("ClipboardSend").map(2).text("data").bstr(data)
                                      .text("mime_type").text("text/plain")},
        {"tags everywhere", Cbor().raw({0xD9, 0xD9, 0xF7}).map(1).raw({0xC0}).text("ClipboardSend")
                                .raw({0xC1}).map(2).raw({0xD8, 0x20}).text("mime_type").raw({0xC6, 0xC7})
                                .text("text/plain").text("data").raw({0xC2}).bstr(data)},
        {"indefinite field map", Cbor().message("ClipboardSend").raw({0xBF}).text("mime_type")
                                     .text("text/plain").text("data").bstr(data).raw({0xFF})},
        {"chunked byte string", Cbor().message("ClipboardSend").map(2).text("mime_type")
                                    .text("text/plain").text("data").raw({0x5F, 0x42, 1, 2, 0x40, 0x41, 3, 0xFF})},
        {"chunked text", Cbor().message("ClipboardSend").map(2).text("mime_type")
                             .raw({0x7F}).text("text/").text("plain").raw({0xFF}).text("data").bstr(data)},
        {"bytes as an array", Cbor().message("ClipboardSend").map(2).text("mime_type").text("text/plain")
                                  .text("data").array(3).u(1).raw({0x18, 0x02}).u(3)},
        {"bytes as an indefinite array", Cbor().message("ClipboardSend").map(2).text("mime_type")
                                             .text("text/plain").text("data").raw({0x9F, 1, 2, 3, 0xFF})},
        {"unknown keys skipped", Cbor().message("ClipboardSend").map(4).text("extra")
                                     .raw({0xBF, 0x61, 'k', 0x9F, 0xF6, 0xFA, 0, 0, 0, 0, 0xFF, 0xFF})
                                     .text("mime_type").text("text/plain").text("data").bstr(data)
                                     .text("extra").u(5)},
        {"trailing bytes ignored", Cbor().message("ClipboardSend").map(2).text("mime_type")
                                       .text("text/plain").text("data").bstr(data).raw({0xFF, 0x00, 0x1C})},
    };
    // Putting description() in the failure output names the decoder's reason for whichever
    // spelling broke.
    for (const auto& [name, body] : spellings) {
        const auto decoded = Message::decode(body);
        ASSERT_TRUE(decoded.has_value()) << name << ": " << decoded.error().description();
        EXPECT_EQ(*decoded, expected) << name;
    }
    // Keys may also be byte strings: the variant name and both field names are given as byte
    // strings with the same characters, and the result is unchanged.
    const std::string_view variant = "ClipboardSend";
    const Bytes variant_bytes(variant.begin(), variant.end());
    const Bytes mime_key{'m', 'i', 'm', 'e', '_', 't', 'y', 'p', 'e'};
    const Bytes data_key{'d', 'a', 't', 'a'};
    Cbor byte_keys;
    byte_keys.map(1).bstr(variant_bytes).map(2).bstr(mime_key).text("text/plain").bstr(data_key).bstr(data);
    EXPECT_EQ(Message::decode(byte_keys).value(), expected);
}

// The last array element is written raw exactly as u(255) would produce it: 255 is not below 24,
// so it takes the one-byte-argument head.
TEST(BodyReader, ByteFieldAsArrayEqualsByteString) {
    Cbor as_array;
    as_array.message("AudioChunk").map(4).text("timestamp_us").u(1).text("sample_rate").u(48000)
        .text("channels").u(2).text("data").array(4).u(0).u(17).u(128).raw({0x18, 0xFF});
    Cbor as_bytes;
    as_bytes.message("AudioChunk").map(4).text("timestamp_us").u(1).text("sample_rate").u(48000)
        .text("channels").u(2).text("data").bstr(Bytes{0, 17, 128, 255});
    // Both forms decode to equal messages, so nothing after decoding shows which spelling arrived.
    EXPECT_EQ(Message::decode(as_array).value(), Message::decode(as_bytes).value());
}

// Wraps depth one-element arrays around a final 0, so depth 2 gives array(1) array(1) 0 and the
// arrays fill depth consecutive nesting levels.
Cbor nested_arrays(int depth) {
    Cbor c;
    for (int i = 0; i < depth; ++i) c.array(1);
    c.u(0);
    return c;
}

// With the first array at level 3, depth 254 puts the innermost array at level 256 and decodes,
// while depth 255 reaches level 257 and is refused.
TEST(BodyReader, NestingStopsAt256Levels) {
    // The ignored value sits at level 3 (message map, field map, value).
    auto with_extra = [](int depth) {
        return Cbor().message("SessionEnd").map(2).text("extra").append(nested_arrays(depth))
            .text("reason").text("r");
    };
    EXPECT_TRUE(Message::decode(with_extra(254)).has_value());
    const auto too_deep = Message::decode(with_extra(255));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().description(), "nesting deeper than 256 levels");

    // Deeply nested maps and a whole payload of opening brackets fail the same way.
    Bytes opening(100000, 0x81);
    // The key x is followed by 100000 bytes equal to what array(1) writes, so the value would nest
    // 100000 arrays deep. raw({}) adds nothing, and the reader must stop at the same 256-level
    // limit.
    Cbor hostile;
    hostile.message("SessionEnd").map(1).text("x").raw({});
    Bytes body = hostile.bytes();
    body.insert(body.end(), opening.begin(), opening.end());
    EXPECT_EQ(Message::decode(body).error().description(), "nesting deeper than 256 levels");
}

// Each label gives the declared size, while only a few bytes, or none, follow it. Strings, arrays
// read as bytes, message lists, field maps, ignored values and keys must all compare the declared
// size with the remaining input and fail with that error.
TEST(BodyReader, DeclaredLengthsBeyondThePayloadFailWithoutAllocating) {
    const std::vector<std::pair<const char*, Cbor>> cases = {
        {"byte string of 2^64-1", Cbor().message("ClipboardSend").map(2).text("mime_type").text("x")
                                      .text("data").raw({0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"byte string of 16 MiB", Cbor().message("ClipboardSend").map(2).text("mime_type").text("x")
                                      .text("data").raw({0x5A, 0x01, 0x00, 0x00, 0x00, 1, 2, 3})},
        {"text of 4 GiB", Cbor().message("TextInput").map(1).text("text").raw({0x7A, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"byte array of 2^40", Cbor().message("ClipboardSend").map(2).text("mime_type").text("x")
                                   .text("data").raw({0x9B, 0, 0, 1, 0, 0, 0, 0, 0, 1})},
        {"list of 2^32 sessions", Cbor().message("SessionListResult").map(1).text("sessions")
                                      .raw({0x9B, 0, 0, 0, 1, 0, 0, 0, 0})},
        {"field map of 2^63 entries", Cbor().message("SessionList").raw({0xBB, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        {"ignored map of 2^60 entries", Cbor().message("SessionList").map(1).text("x")
                                            .raw({0xBB, 0x10, 0, 0, 0, 0, 0, 0, 0})},
        {"ignored string of 2^64-1", Cbor().message("SessionList").map(1).text("x")
                                         .raw({0x7B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"key of 2^32", Cbor().message("SessionList").map(1).raw({0x7A, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    // Only the shared phrase is matched, whatever else each description holds.
    for (const auto& [name, body] : cases) {
        const auto decoded = Message::decode(body);
        ASSERT_FALSE(decoded.has_value()) << name;
        EXPECT_NE(decoded.error().description().find("exceeds the remaining input"), std::string::npos)
            << name << ": " << decoded.error().description();
    }
}

// The methods list is an indefinite array of 4 * 1024 * 1024 = 4194304 empty texts closed by a
// break byte. That is about 4 MiB on the wire but over four million strings once decoded, so
// decoding must fail with the budget error.
TEST(BodyReader, SmallItemsCannotBeInflatedIntoHugeCollections) {
    // Each empty text is one byte on the wire but a whole string object in memory.
    Cbor request;
    request.message("AuthRequest").map(1).text("methods").raw({0x9F});
    Bytes body = request.bytes();
    body.insert(body.end(), 4 * 1024 * 1024, 0x60);
    body.push_back(0xFF);
    const auto decoded = Message::decode(body);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().description(), "message expands beyond the decoding memory budget");

    // A realistic list stays well inside the budget.
    Cbor normal;
    // Two methods, one of them empty, decode normally, so empty strings themselves are accepted.
    normal.message("AuthRequest").map(1).text("methods").array(2).text("password").text("");
    EXPECT_EQ(std::get<AuthRequest>(Message::decode(normal).value()).methods,
              (std::vector<std::string>{"password", ""}));
}

// Every body breaks either a CBOR rule or what a field expects, such as integer keys, a float
// where an integer goes and the reverse. Only failure is checked, not which error.
TEST(BodyReader, MalformedItemsFail) {
    const std::vector<std::pair<const char*, Cbor>> cases = {
        {"reserved additional information", Cbor().message("Ping").map(1).text("timestamp_us").raw({0x1C})},
        {"indefinite integer", Cbor().message("Ping").map(1).text("timestamp_us").raw({0x1F})},
        {"stray break", Cbor().message("SessionList").map(1).text("x").raw({0xFF})},
        {"chunk of another type", Cbor().message("ClipboardSend").map(2).text("mime_type").text("x")
                                      .text("data").raw({0x5F, 0x61, 'a', 0xFF})},
        {"nested indefinite chunk", Cbor().message("ClipboardSend").map(2).text("mime_type").text("x")
                                        .text("data").raw({0x5F, 0x5F, 0xFF, 0xFF})},
        {"unterminated indefinite map", Cbor().message("SessionList").raw({0xBF})},
        {"key that is not a string", Cbor().message("SessionResize").map(2).u(0).u(1).u(1).u(2)},
        {"float for an integer", Cbor().message("SessionResize").map(2).text("width").raw({0xF9, 0x3C, 0x00})
                                     .text("height").u(1)},
        {"integer for a float", Cbor().message("MouseScroll").map(2).text("dx").u(1).text("dy").u(1)},
        {"Desktop with fields", Cbor().message("SessionCreate").map(4).text("mode").map(1).text("Desktop")
                                    .map(0).text("width").u(1).text("height").u(1).text("audio").boolean(true)},
    };
    for (const auto& [name, body] : cases) {
        EXPECT_FALSE(Message::decode(body).has_value()) << name;
    }
}

}  // namespace
}  // namespace zephrane::protocol
