/*
 * Parses command-line words into a list of Actions and builds the help text for them.
 * parse_actions walks the words with one Words reader: each word that is an action name starts an
 * action, parse_one dispatches on it, and that action's parser consumes words up to the next
 * action name or the end. View, Detach and Close must come last. parse_size reads the WIDTHxHEIGHT
 * of resize.
 */
#include "client/tool/action_chain.h"

#include "client/tool/input_names.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

namespace zephrane::client {
namespace {

// A word counts as the start of an action exactly when it is in this set, so variable-length word
// lists stop at it; single values read with take (TEXT, option values) can still be such a word.
const std::set<std::string> ACTION_NAMES = {"screenshot", "record", "resize",   "type",           "key",
                                            "move",       "click",  "scroll",   "wait",           "clip-set",
                                            "clip-set-files",       "clip-wait", "view",          "detach",
                                            "close"};

// Reads the words of one action, front to back.
class Words {
public:
    // Keeps a reference to the caller's vector, so a reader must not outlive it; at_ is the index
    // of the next unread word.
    Words(const std::vector<std::string>& words, std::size_t at) : words_(words), at_(at) {}

    bool at_end() const { return at_ >= words_.size(); }
    // Whether the next word starts another action.
    bool at_action() const { return !at_end() && ACTION_NAMES.contains(words_[at_]); }

    // The next word; only when not at_end().
    const std::string& next() { return words_[at_++]; }
    // The next word, left in place; only when not at_end().
    const std::string& peek() const { return words_[at_]; }

    // Returns the next word whatever it is, even an action name; at the end the error names the
    // action and the missing part, e.g. "resize: missing WIDTHxHEIGHT".
    std::expected<std::string, std::string> take(const std::string& action, const char* what) {
        if (at_end()) {
            return std::unexpected(action + ": missing " + what);
        }
        return next();
    }

    std::expected<double, std::string> number(const std::string& action, const char* what) {
        auto word = take(action, what);
        if (!word) {
            return std::unexpected(word.error());
        }
        double value = 0;
        const char* end = word->data() + word->size();
        // The whole word must be consumed and the value finite, so "3px", "inf" and "nan" are
        // refused; from_chars also refuses a leading '+', while "-2.5" and "1e3" pass.
        const auto [stop, error] = std::from_chars(word->data(), end, value);
        if (word->empty() || error != std::errc() || stop != end || !std::isfinite(value)) {
            return std::unexpected(action + ": " + what + " must be a number, got " + *word);
        }
        return value;
    }

private:
    const std::vector<std::string>& words_;
    std::size_t at_;
};

using Parsed = std::expected<Action, std::string>;

// `--name VALUE` or `--name=VALUE` options of screenshot and record, until the next action.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> options_of(const std::string& action,
                                                                                       Words& words) {
    std::vector<std::pair<std::string, std::string>> options;
    // Every word up to the next action must be an option, otherwise the error is "unexpected
    // WORD".
    while (!words.at_end() && !words.at_action()) {
        const std::string& word = words.next();
        if (!word.starts_with("--")) {
            return std::unexpected(action + ": unexpected " + word);
        }
        // Splits at the first '=': "--out=a=b.png" gives ("--out", "a=b.png"), and "--out=" gives
        // an empty value.
        if (auto equals = word.find('='); equals != std::string::npos) {
            options.emplace_back(word.substr(0, equals), word.substr(equals + 1));
            continue;
        }
        // The spaced form takes the following word as the value, even one starting with "--" or
        // naming an action.
        auto value = words.take(action, "value of option");
        if (!value) {
            return std::unexpected(value.error());
        }
        options.emplace_back(word, *value);
    }
    return options;
}

Parsed parse_screenshot(Words& words) {
    auto options = options_of("screenshot", words);
    if (!options) {
        return std::unexpected(options.error());
    }
    action::Screenshot screenshot;
    // A repeated --out keeps the last value; an empty value from "--out=" falls to the required
    // check below.
    for (const auto& [name, value] : *options) {
        if (name != "--out") {
            return std::unexpected("screenshot: unknown option " + name);
        }
        screenshot.out = value;
    }
    if (screenshot.out.empty()) {
        return std::unexpected("screenshot: --out FILE.png is required");
    }
    return screenshot;
}

Parsed parse_record(Words& words) {
    auto options = options_of("record", words);
    if (!options) {
        return std::unexpected(options.error());
    }
    action::Record record;
    for (const auto& [name, value] : *options) {
        if (name == "--out") {
            record.out = value;
        } else if (name == "--seconds") {
            // Parses straight into record.seconds, so without --seconds the default of
            // action::Record stays; !(seconds > 0) also refuses NaN and zero.
            const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), record.seconds);
            if (value.empty() || error != std::errc() || stop != value.data() + value.size() ||
                !(record.seconds > 0) || !std::isfinite(record.seconds)) {
                return std::unexpected("record: --seconds must be a positive number, got " + value);
            }
        } else {
            return std::unexpected("record: unknown option " + name);
        }
    }
    if (record.out.empty()) {
        return std::unexpected("record: --out FILE.mkv is required");
    }
    return record;
}

Parsed parse_view(Words& words) {
    action::View view;
    // Only bare flags are accepted, and repeating one changes nothing.
    while (!words.at_end() && !words.at_action()) {
        const std::string& flag = words.next();
        if (flag == "--close") {
            view.close = true;
        } else if (flag == "--stats") {
            view.stats = true;
        } else {
            return std::unexpected("view: unknown option " + flag + " (--close, --stats)");
        }
    }
    return view;
}

Parsed parse_keys(Words& words) {
    action::Keys keys;
    while (!words.at_end() && !words.at_action()) {
        const std::string& name = words.next();
        // Each word is one combination: "key ctrl+c Return" gives two, pressed in that order.
        auto codes = key_combination(name);
        if (!codes) {
            return std::unexpected("key: unknown key " + name + " (e.g. Return, a, ctrl+c, shift+Tab)");
        }
        keys.combinations.push_back(std::move(*codes));
    }
    if (keys.combinations.empty()) {
        return std::unexpected("key: missing NAME");
    }
    return keys;
}

Parsed parse_clip_set_files(Words& words) {
    action::ClipSetFiles files;
    while (!words.at_end() && !words.at_action()) {
        // Takes every word up to the next action name as a path, including words starting with
        // "--".
        files.paths.push_back(words.next());
    }
    if (files.paths.empty()) {
        return std::unexpected("clip-set-files: missing PATH");
    }
    return files;
}

// clip-wait [SECONDS] [--dir DIR]
Parsed parse_clip_wait(Words& words) {
    action::ClipWait wait;
    // A first word not starting with "--" is read as SECONDS: "clip-wait --dir d" keeps the
    // default wait, while "clip-wait -1" reads -1 and is refused as not positive.
    if (!words.at_end() && !words.at_action() && !words.peek().starts_with("--")) {
        auto seconds = words.number("clip-wait", "SECONDS");
        if (!seconds) {
            return std::unexpected(seconds.error());
        }
        if (!(*seconds > 0)) {
            return std::unexpected("clip-wait: SECONDS must be positive");
        }
        wait.seconds = *seconds;
    }
    auto options = options_of("clip-wait", words);
    if (!options) {
        return std::unexpected(options.error());
    }
    for (const auto& [name, value] : *options) {
        // An empty --dir from "--dir=" is refused; a repeated --dir keeps the last.
        if (name != "--dir" || value.empty()) {
            return std::unexpected(name == "--dir" ? "clip-wait: --dir needs a directory"
                                                   : "clip-wait: unknown option " + name);
        }
        wait.dir = value;
    }
    return wait;
}

Parsed parse_click(Words& words) {
    auto x = words.number("click", "X");
    if (!x) {
        return std::unexpected(x.error());
    }
    auto y = words.number("click", "Y");
    if (!y) {
        return std::unexpected(y.error());
    }
    // The button defaults to the code pointer_button_code gives for left.
    action::Click click{*x, *y, *pointer_button_code("left")};
    // A third word is read as a button only when it does not start another action, so "click 10 20
    // move 5 5" keeps left.
    if (!words.at_end() && !words.at_action()) {
        const std::string& name = words.next();
        auto button = pointer_button_code(name);
        if (!button) {
            return std::unexpected("click: unknown button " + name + " (left, right, middle, side, extra or a code)");
        }
        click.button = *button;
    }
    return click;
}

// Two numbers, as for move and scroll.
template <class Step>
Parsed parse_pair(Words& words, const std::string& action, const char* first, const char* second) {
    // The two numbers are passed to Step in the order read.
    auto a = words.number(action, first);
    if (!a) {
        return std::unexpected(a.error());
    }
    auto b = words.number(action, second);
    if (!b) {
        return std::unexpected(b.error());
    }
    return Step{*a, *b};
}

// Called only with names in ACTION_NAMES, so every name not matched above is close.
Parsed parse_one(const std::string& name, Words& words) {
    if (name == "screenshot") {
        return parse_screenshot(words);
    }
    if (name == "record") {
        return parse_record(words);
    }
    if (name == "resize") {
        auto text = words.take(name, "WIDTHxHEIGHT");
        if (!text) {
            return std::unexpected(text.error());
        }
        auto size = parse_size(*text);
        if (!size) {
            return std::unexpected("resize: expected WIDTHxHEIGHT, e.g. 1280x720, got " + *text);
        }
        return action::Resize{*size};
    }
    if (name == "type") {
        auto text = words.take(name, "TEXT");
        if (!text) {
            return std::unexpected(text.error());
        }
        return action::Type{*text};
    }
    if (name == "key") {
        return parse_keys(words);
    }
    if (name == "move") {
        return parse_pair<action::Move>(words, name, "X", "Y");
    }
    if (name == "click") {
        return parse_click(words);
    }
    if (name == "scroll") {
        return parse_pair<action::Scroll>(words, name, "DX", "DY");
    }
    if (name == "wait") {
        auto text = words.take(name, "MS");
        if (!text) {
            return std::unexpected(text.error());
        }
        // from_chars into an unsigned type refuses signs and fractions, so "-5" and "1.5" fail,
        // and a value beyond unsigned long's range fails as out of range.
        unsigned long ms = 0;
        const auto [stop, error] = std::from_chars(text->data(), text->data() + text->size(), ms);
        if (text->empty() || error != std::errc() || stop != text->data() + text->size()) {
            return std::unexpected("wait: MS must be a whole number of milliseconds, got " + *text);
        }
        return action::Wait{std::chrono::milliseconds(ms)};
    }
    if (name == "view") {
        return parse_view(words);
    }
    if (name == "clip-set") {
        auto text = words.take(name, "TEXT");
        if (!text) {
            return std::unexpected(text.error());
        }
        return action::ClipSet{*text};
    }
    if (name == "clip-set-files") {
        return parse_clip_set_files(words);
    }
    if (name == "clip-wait") {
        return parse_clip_wait(words);
    }
    // Detach and close consume no words; any word after them fails the ends-the-session check in
    // parse_actions.
    if (name == "detach") {
        return action::Detach{};
    }
    return action::Close{};
}

}  // namespace

std::optional<Size> parse_size(const std::string& text) {
    unsigned width = 0;
    unsigned height = 0;
    char x = 0;
    char extra = 0;
    // Exactly three conversions must match: "1280x720" gives 3, while "1280x720p" fills extra,
    // gives 4 and is refused; the separator may be x or X, and zero sizes are refused.
    if (std::sscanf(text.c_str(), "%u%c%u%c", &width, &x, &height, &extra) != 3 || (x != 'x' && x != 'X') ||
        width == 0 || height == 0) {
        return std::nullopt;
    }
    return Size{width, height};
}

std::expected<std::vector<Action>, std::string> parse_actions(const std::vector<std::string>& words) {
    std::vector<Action> actions;
    Words reader(words, 0);
    while (!reader.at_end()) {
        const std::string& name = reader.next();
        // Words left over after an action's fixed arguments land here, so "move 1 2 3" fails as
        // "unknown action 3".
        if (!ACTION_NAMES.contains(name)) {
            return std::unexpected("unknown action " + name);
        }
        auto parsed = parse_one(name, reader);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
        actions.push_back(std::move(*parsed));
        // These three end the session, so they must be the final action; "view detach" is refused.
        const bool last = std::holds_alternative<action::View>(actions.back()) ||
                          std::holds_alternative<action::Detach>(actions.back()) ||
                          std::holds_alternative<action::Close>(actions.back());
        if (last && !reader.at_end()) {
            return std::unexpected(name + " ends the session: nothing may follow it");
        }
    }
    return actions;
}

const char* const ACTIONS_INTRO =
    "Actions, run in the order given, each as often as wanted. Options of create and attach and the global "
    "options go before the first action.";

// One entry per action, printed in this order by actions_help_text.
const std::vector<ActionHelp> ACTIONS_HELP = {
    {"screenshot --out FILE.png", "save the picture on screen (the newest decoded) as PNG"},
    {"record [--seconds N] --out FILE.mkv", "save N seconds (default 5) of video as Matroska, from the picture on screen"},
    {"resize WxH", "ask for a new output size and wait for it"},
    {"type TEXT", "type the text (any Unicode characters)"},
    {"key NAME...", "press and release keys: Return, a, F5, ctrl+c, shift+Tab, ..."},
    {"move X Y", "move the pointer to a position in the picture"},
    {"click X Y [BUTTON]", "move there and click left (default), right, middle, side, extra or a Linux button code"},
    {"scroll DX DY", "scroll (positive: right and down)"},
    {"wait MS", "wait, taking in the video meanwhile"},
    {"clip-set TEXT", "put the text on the session's clipboard"},
    {"clip-set-files PATH...", "put the files on the session's clipboard (at most 12 MiB in all)"},
    {"clip-wait [SECONDS] [--dir DIR]",
     "wait (default 10 s) for the next change of the session's clipboard: print text, save files into DIR"},
    {"view [--close] [--stats]",
     "show the session in a window and send it keyboard and mouse; closing the window (or Ctrl+Alt+Q) "
     "detaches, or with --close ends the session; --stats shows fps and latency (Ctrl+Alt+S)"},
    {"detach", "leave the session running (the default ending)"},
    {"close", "end the session and its compositor"},
};

std::string actions_help_text() {
    std::string text = std::string(ACTIONS_INTRO) + "\n";
    for (const auto& action : ACTIONS_HELP) {
        // Pads the usage to at least 36 characters; a longer usage pushes its text right rather
        // than being cut.
        text += fmt::format("  {:<36} {}\n", action.usage, action.text);
    }
    return text;
}

}  // namespace zephrane::client
