// zephrane-client's action chains: every action, repeats, key and button names, and the
// errors a wrong chain gets.
#include "client/tool/action_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace zephrane::client {
namespace {

using Words = std::vector<std::string>;

// Each action takes its own words, and the next word naming an action starts a new one, so the
// four key names after "key" fold into one Keys action. The 13 expected are wait, type, key, move,
// click, click, scroll, screenshot, record, resize, type "close", wait 0 and close.
TEST(ActionChain, EveryActionInOrderAndRepeated) {
    auto actions = parse_actions({"wait", "2000", "type", "héllo 😀", "key", "Return", "ctrl+c", "shift+Tab",
                                  "F5", "move", "10.5", "-3", "click", "1", "2", "click", "3", "4", "right",
                                  "scroll", "0", "-5", "screenshot", "--out", "a.png", "record", "--out=b.mkv",
                                  "--seconds", "2.5", "resize", "800x600", "type", "close", "wait", "0", "close"});
    ASSERT_TRUE(actions.has_value()) << actions.error();
    ASSERT_EQ(actions->size(), 13u);
    const auto& all = *actions;
    EXPECT_EQ(std::get<action::Wait>(all[0]).time, std::chrono::milliseconds(2000));
    EXPECT_EQ(std::get<action::Type>(all[1]).text, "héllo 😀");
    // Return 28; left Control 29 + c 46; left Shift 42 + Tab 15; F5 63.
    EXPECT_EQ(std::get<action::Keys>(all[2]).combinations,
              (std::vector<std::vector<uint32_t>>{{28}, {29, 46}, {42, 15}, {63}}));
    EXPECT_EQ(std::get<action::Move>(all[3]).x, 10.5);
    EXPECT_EQ(std::get<action::Move>(all[3]).y, -3);
    // A click with no button name gets 0x110 (272, the left button); "right" in the next click
    // gives 0x111.
    EXPECT_EQ(std::get<action::Click>(all[4]).button, 0x110u);
    EXPECT_EQ(std::get<action::Click>(all[5]).button, 0x111u);
    // From "click 3 4 right": x is 3 and the button name follows the coordinates.
    EXPECT_EQ(std::get<action::Click>(all[5]).x, 3);
    EXPECT_EQ(std::get<action::Scroll>(all[6]).dy, -5);
    EXPECT_EQ(std::get<action::Screenshot>(all[7]).out, "a.png");
    // The "--out=b.mkv" form is taken like "--out b.mkv".
    EXPECT_EQ(std::get<action::Record>(all[8]).out, "b.mkv");
    EXPECT_EQ(std::get<action::Record>(all[8]).seconds, 2.5);
    // "800x600" is split at the x into width and height.
    EXPECT_EQ(std::get<action::Resize>(all[9]).size.width, 800u);
    EXPECT_EQ(std::get<action::Type>(all[10]).text, "close") << "TEXT is taken as it is";
    // all[11] is "wait 0": zero milliseconds is allowed, unlike a negative wait.
    EXPECT_TRUE(std::holds_alternative<action::Close>(all[12]));
}

// Letters match in either case ("Q" is 16), the digit row runs 1 → 2 through 0 → 11, and "+" joins
// names into one combination whose codes keep their order: modifiers first, then the key.
TEST(ActionChain, KeyAndButtonNames) {
    const std::pair<std::string, std::vector<uint32_t>> keys[] = {
        {"a", {30}},          {"Q", {16}},         {"m", {50}},           {"0", {11}},
        {"1", {2}},           {"Escape", {1}},     {"BackSpace", {14}},   {"space", {57}},
        {"Page_Down", {109}}, {"Left", {105}},     {"super+l", {125, 38}}, {"ctrl+alt+Delete", {29, 56, 111}},
        {"F12", {88}},        {"shift_r", {54}},
    };
    for (const auto& [name, codes] : keys) {
        auto actions = parse_actions({"key", name});
        ASSERT_TRUE(actions.has_value()) << name << ": " << actions.error();
        EXPECT_EQ(std::get<action::Keys>(actions->front()).combinations.front(), codes) << name;
    }
    // Button names ignore case ("MIDDLE" is 274), and a plain number is taken as the code itself.
    const std::pair<std::string, uint32_t> buttons[] = {{"left", 272}, {"MIDDLE", 274}, {"side", 275}, {"276", 276}};
    for (const auto& [name, code] : buttons) {
        auto actions = parse_actions({"click", "0", "0", name});
        ASSERT_TRUE(actions.has_value()) << name << ": " << actions.error();
        EXPECT_EQ(std::get<action::Click>(actions->front()).button, code) << name;
    }
}

// Each case is the words and the close and stats flags expected; flags may come in any order and
// both default to false.
TEST(ActionChain, ViewEndsTheChainWithItsFlags) {
    const std::tuple<Words, bool, bool> cases[] = {
        {{"view"}, false, false},
        {{"view", "--close"}, true, false},
        {{"view", "--stats", "--close"}, true, true},
    };
    for (const auto& [words, close, stats] : cases) {
        auto actions = parse_actions(words);
        ASSERT_TRUE(actions.has_value()) << actions.error();
        EXPECT_EQ(std::get<action::View>(actions->back()).close, close);
        EXPECT_EQ(std::get<action::View>(actions->back()).stats, stats);
    }
    // view may come after other actions, as long as it is last.
    auto after_wait = parse_actions({"wait", "500", "view"});
    ASSERT_TRUE(after_wait.has_value()) << after_wait.error();
    EXPECT_TRUE(std::holds_alternative<action::View>(after_wait->back()));
}

// clip-set-files takes paths until the next action name, so "b c.txt" is one path. Its three
// clip-wait actions show the defaults, a positional SECONDS with "--dir out", and the "--dir=x"
// form; with detach that makes 6 actions.
TEST(ActionChain, ClipboardActions) {
    auto actions = parse_actions({"clip-set", "close", "clip-set-files", "a.txt", "b c.txt", "clip-wait",
                                  "clip-wait", "2.5", "--dir", "out", "clip-wait", "--dir=x", "detach"});
    ASSERT_TRUE(actions.has_value()) << actions.error();
    ASSERT_EQ(actions->size(), 6u);
    const auto& all = *actions;
    EXPECT_EQ(std::get<action::ClipSet>(all[0]).text, "close") << "TEXT is taken as it is";
    EXPECT_EQ(std::get<action::ClipSetFiles>(all[1]).paths, (std::vector<std::string>{"a.txt", "b c.txt"}));
    // With no arguments, clip-wait waits 10 seconds and saves into ".".
    EXPECT_EQ(std::get<action::ClipWait>(all[2]).seconds, 10);
    EXPECT_EQ(std::get<action::ClipWait>(all[2]).dir, ".");
    EXPECT_EQ(std::get<action::ClipWait>(all[3]).seconds, 2.5);
    EXPECT_EQ(std::get<action::ClipWait>(all[3]).dir, "out");
    EXPECT_EQ(std::get<action::ClipWait>(all[4]).dir, "x");
    EXPECT_TRUE(std::holds_alternative<action::Detach>(all[5]));
}

// Messages are matched by prefix, so the parser may append more after them. An action name cannot
// serve as an argument: "key wait 5" is missing its NAME. "nan" is refused as a number, and close,
// detach and view each refuse any following word.
TEST(ActionChain, Errors) {
    const std::pair<Words, std::string> cases[] = {
        {{"dance"}, "unknown action dance"},
        {{"key"}, "key: missing NAME"},
        {{"key", "wait", "5"}, "key: missing NAME"},
        {{"key", "ctrl+q+x"}, "key: unknown key ctrl+q+x"},
        {{"key", "hyper+a"}, "key: unknown key hyper+a"},
        {{"type"}, "type: missing TEXT"},
        {{"move", "1"}, "move: missing Y"},
        {{"move", "1", "nan"}, "move: Y must be a number, got nan"},
        {{"scroll", "x", "1"}, "scroll: DX must be a number, got x"},
        {{"click", "1", "2", "thumb"}, "click: unknown button thumb"},
        {{"wait", "-5"}, "wait: MS must be a whole number of milliseconds, got -5"},
        {{"wait", "1.5"}, "wait: MS must be a whole number of milliseconds, got 1.5"},
        {{"resize", "800"}, "resize: expected WIDTHxHEIGHT"},
        {{"screenshot"}, "screenshot: --out FILE.png is required"},
        {{"screenshot", "--out"}, "screenshot: missing value of option"},
        {{"screenshot", "--to", "x"}, "screenshot: unknown option --to"},
        {{"record", "--out", "a.mkv", "--seconds", "0"}, "record: --seconds must be a positive number, got 0"},
        {{"record", "a.mkv"}, "record: unexpected a.mkv"},
        {{"close", "wait", "1"}, "close ends the session: nothing may follow it"},
        {{"detach", "close"}, "detach ends the session: nothing may follow it"},
        {{"clip-set"}, "clip-set: missing TEXT"},
        {{"clip-set-files", "close"}, "clip-set-files: missing PATH"},
        {{"clip-wait", "soon"}, "clip-wait: SECONDS must be a number, got soon"},
        {{"clip-wait", "0"}, "clip-wait: SECONDS must be positive"},
        {{"clip-wait", "--into", "d"}, "clip-wait: unknown option --into"},
        {{"clip-wait", "5", "d"}, "clip-wait: unexpected d"},
        {{"view", "close"}, "view ends the session: nothing may follow it"},
        {{"view", "--fullscreen"}, "view: unknown option --fullscreen"},
    };
    for (const auto& [words, message] : cases) {
        auto actions = parse_actions(words);
        // The expected message is printed when a case wrongly parses, to show which one it was.
        ASSERT_FALSE(actions.has_value()) << message;
        EXPECT_TRUE(actions.error().starts_with(message)) << actions.error() << " / wanted " << message;
    }
}

}  // namespace
}  // namespace zephrane::client
