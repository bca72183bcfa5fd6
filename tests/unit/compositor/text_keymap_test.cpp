// Text typing plans and their keymaps: chunking, key codes, key-symbol names, the keymap texts.
#include "compositor/wayland/text_keymap.h"

#include <gtest/gtest.h>

#include <string>

namespace zephrane::compositor {
namespace {

// UTF-8 for a code point (the tests build texts of many distinct characters).
std::string utf8(char32_t c) {
    // Picks the byte count from the range of c: below 0x80 one byte, below 0x800 two, below
    // 0x10000 three, otherwise four. For example, U+00E9 gives 0xC3 0xA9.
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(TextKeymap, KeysymNames) {
    // Tab and both line ends get named keysyms. Other characters get U plus at least four hex
    // digits, such as U0020 and U1F600. NUL, escape, DEL and U+009F get no name, while U+00A0
    // does.
    const std::pair<char32_t, std::optional<std::string>> cases[] = {
        {U'\t', "Tab"},      {U'\n', "Return"},      {U'\r', "Return"},   {U' ', "U0020"},
        {U'é', "U00E9"},     {U'\U0001F600', "U1F600"}, {U'~', "U007E"}, {U'\u00A0', "U00A0"},
        {U'\0', std::nullopt}, {U'\x1b', std::nullopt}, {U'\x7f', std::nullopt}, {U'\u009f', std::nullopt},
    };
    for (const auto& [character, name] : cases) {
        EXPECT_EQ(keysym_name(character), name) << "U+" << std::hex << static_cast<uint32_t>(character);
    }
}

TEST(TextKeymap, RepeatedCharactersShareOneKey) {
    const TextPlan plan = plan_text("aaa");
    ASSERT_EQ(plan.chunks.size(), 1u);
    EXPECT_EQ(plan.chunks[0].distinct, std::vector<char32_t>{U'a'});
    // keys holds 1-based indices into distinct, so three a's are three presses of the one key.
    EXPECT_EQ(plan.chunks[0].keys, (std::vector<uint32_t>{1, 1, 1}));
    // Key index 1 becomes keycode 9 (index plus 8). maximum is the last keycode plus one, so one
    // key gives <K9> and maximum 10.
    EXPECT_EQ(chunk_keymap(plan.chunks[0]),
              "xkb_keymap {\n"
              "    xkb_keycodes \"zephrane_text\" {\n"
              "        minimum = 8;\n"
              "        maximum = 10;\n"
              "        <K9> = 9;\n"
              "    };\n"
              "    xkb_types { include \"complete\" };\n"
              "    xkb_compat { include \"complete\" };\n"
              "    xkb_symbols \"zephrane_text\" {\n"
              "        key <K9> { [ U0061 ] };\n"
              "    };\n"
              "};");
}

TEST(TextKeymap, MixedTextKeepsOrderAndCountsCharacters) {
    // 7 bytes, 3 characters; the escape is dropped but counted.
    const TextPlan plan = plan_text("h\xC3\xA9\x1b\xF0\x9F\x98\x80h");
    // characters counts every decoded code point, dropped ones included: h, é, escape, the emoji
    // and h make 5.
    EXPECT_EQ(plan.characters, 5u);
    EXPECT_EQ(plan.untypable, std::vector<char32_t>{U'\x1b'});
    ASSERT_EQ(plan.chunks.size(), 1u);
    EXPECT_EQ(plan.chunks[0].distinct, (std::vector<char32_t>{U'h', U'é', U'\U0001F600'}));
    // The second h reuses key 1. The emoji is the third distinct character, so its keycode is 3+8
    // = 11.
    EXPECT_EQ(plan.chunks[0].keys, (std::vector<uint32_t>{1, 2, 3, 1}));
    EXPECT_NE(chunk_keymap(plan.chunks[0]).find("key <K11> { [ U1F600 ] };"), std::string::npos);
}

TEST(TextKeymap, OnlyControlCharactersGiveNothingToType) {
    const TextPlan plan = plan_text("\x01\x02\x7f");
    EXPECT_TRUE(plan.chunks.empty());
    // All three count as characters and are listed as untypable, leaving no chunk.
    EXPECT_EQ(plan.characters, 3u);
    EXPECT_EQ(plan.untypable.size(), 3u);
}

TEST(TextKeymap, MalformedBytesTypeAsReplacementCharacter) {
    const TextPlan plan = plan_text("a\xFF");
    ASSERT_EQ(plan.chunks.size(), 1u);
    // The byte 0xFF is not valid UTF-8, so it becomes U+FFFD, a second distinct key.
    EXPECT_EQ(plan.chunks[0].distinct, (std::vector<char32_t>{U'a', U'\uFFFD'}));
}

// The 241st distinct character opens a second chunk whose keys start again at K9; a
// character of the first chunk repeated afterwards is a new key in the second one.
TEST(TextKeymap, TwoHundredFortyOneDistinctCharactersMakeTwoChunks) {
    std::string text;
    // Code points from U+0100 up are two bytes each in UTF-8 and all distinct.
    for (char32_t c = 0x100; c < 0x100 + 241; ++c) {
        text += utf8(c);
    }
    text += utf8(0x100);
    const TextPlan plan = plan_text(text);
    ASSERT_EQ(plan.chunks.size(), 2u);
    EXPECT_EQ(plan.chunks[0].distinct.size(), MAX_CHUNK_KEYS);
    // The last key index of the first chunk is 240, so its keycode is 248.
    EXPECT_EQ(plan.chunks[0].keys.back(), 240u);
    // The second chunk starts with U+01F0 (0x100+240), then U+0100 again, which gets a fresh key 2
    // there.
    EXPECT_EQ(plan.chunks[1].distinct, (std::vector<char32_t>{0x100 + 240, 0x100}));
    EXPECT_EQ(plan.chunks[1].keys, (std::vector<uint32_t>{1, 2}));
    const std::string second = chunk_keymap(plan.chunks[1]);
    EXPECT_NE(second.find("maximum = 11;\n        <K9> = 9;\n        <K10> = 10;\n    };"), std::string::npos);
    EXPECT_NE(second.find("key <K9> { [ U01F0 ] };\n        key <K10> { [ U0100 ] };"), std::string::npos);
    EXPECT_NE(chunk_keymap(plan.chunks[0]).find("<K248> = 248;"), std::string::npos);
}

TEST(TextKeymap, BaseKeymapIsTheUsLayoutText) {
    // Only the length, start and end are checked, not the full text.
    EXPECT_EQ(BASE_KEYMAP.size(), 237u);
    EXPECT_TRUE(BASE_KEYMAP.starts_with("xkb_keymap {\n    xkb_keycodes { include \"evdev+aliases(qwerty)\" };"));
    EXPECT_TRUE(BASE_KEYMAP.ends_with("\"pc(pc105)\" };\n};"));
}

TEST(TextKeymap, ModifierBits) {
    // Codes come in pairs sharing a bit: 42 and 54 give 1, 29 and 97 give 4, 56 and 100 give 8,
    // 125 and 126 give 64. Other codes, such as 30 and 58, give 0.
    const std::pair<uint32_t, uint32_t> cases[] = {{42, 1},  {54, 1},  {29, 4}, {97, 4}, {56, 8},
                                                   {100, 8}, {125, 64}, {126, 64}, {30, 0}, {58, 0}};
    for (const auto& [code, bit] : cases) {
        EXPECT_EQ(modifier_bit(code), bit) << code;
    }
}

}  // namespace
}  // namespace zephrane::compositor
