#pragma once
// The actions that follow `create` or `attach` on zephrane-client's command line, parsed into
// the steps to take in the session, in order. Any action may be repeated.
//
//   screenshot --out FILE.png | record [--seconds N] --out FILE.mkv | resize WxH | type TEXT |
//   key NAME... | move X Y | click X Y [BUTTON] | scroll DX DY | wait MS | clip-set TEXT |
//   clip-set-files PATH... | clip-wait [SECONDS] [--dir DIR] | view [--close] [--stats] |
//   detach | close
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zephrane::client {

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
};

// "WIDTHxHEIGHT" with both sides positive.
std::optional<Size> parse_size(const std::string& text);

namespace action {
struct Screenshot {
    std::string out;
};
struct Record {
    double seconds = 5;
    std::string out;
};
struct Resize {
    Size size;
};
struct Type {
    std::string text;
};
struct Keys {
    std::vector<std::vector<uint32_t>> combinations;  // evdev codes, see key_combination
};
struct Move {
    double x = 0;
    double y = 0;
};
struct Click {
    double x = 0;
    double y = 0;
    uint32_t button = 0;
};
struct Scroll {
    double dx = 0;
    double dy = 0;
};
struct Wait {
    std::chrono::milliseconds time{0};
};
struct ClipSet {
    std::string text;
};
struct ClipSetFiles {
    std::vector<std::string> paths;
};
struct ClipWait {
    double seconds = 10;
    std::string dir = ".";
};
// A window on the session until the user closes it; then detach, or close with --close.
struct View {
    bool close = false;
    bool stats = false;
};
struct Detach {};
struct Close {};
}  // namespace action

using Action = std::variant<action::Screenshot, action::Record, action::Resize, action::Type, action::Keys,
                            action::Move, action::Click, action::Scroll, action::Wait, action::ClipSet,
                            action::ClipSetFiles, action::ClipWait, action::View, action::Detach, action::Close>;

// The actions in the words, or what is wrong with them. view, detach or close, if given,
// ends the chain.
std::expected<std::vector<Action>, std::string> parse_actions(const std::vector<std::string>& words);

// Each action with its arguments and what it does, for --help and the manual page.
struct ActionHelp {
    const char* usage;  // "screenshot --out FILE.png"
    const char* text;
};
extern const std::vector<ActionHelp> ACTIONS_HELP;
// The paragraph that goes before them.
extern const char* const ACTIONS_INTRO;

// The actions as --help shows them after create's and attach's options.
std::string actions_help_text();

}  // namespace zephrane::client
