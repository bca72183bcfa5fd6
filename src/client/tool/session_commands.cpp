/*
 * Adds the create and attach commands to the tool's command line and runs them. The constructor
 * registers their options with CLI11. After parsing, parsed() and actions() are asked, and run()
 * turns the options into a SessionCreate or SessionAttach request, prints the ready session and
 * hands the actions to ActionRunner. ActionRunner walks the actions in order, passing each through
 * std::visit to an overload of take() that uses the session's VideoStream or the input and
 * clipboard helpers, and it ends by detaching or closing. The SessionReady from create or attach
 * is shared with the runner by reference, and resize updates its size.
 */
#include "client/tool/session_commands.h"

#include "client/session/media_files.h"
#include "client/session/session.h"
#include "client/session/video_stream.h"
#include "client/tool/action_chain.h"
#include "client/tool/clipboard_actions.h"
#include "client/tool/input_actions.h"
#include "client/tool/output.h"
#include "client/viewer/viewer.h"

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace zephrane::client {
namespace {

using namespace std::chrono_literals;

// Maps each --codec word to its protocol value. add_encoder_options checks words against these
// keys, so the at() in codec_list finds every name that passed parsing.
const std::map<std::string, protocol::VideoCodec> CODEC_NAMES = {
    {"av1", protocol::VideoCodec::Av1},   {"vp9", protocol::VideoCodec::Vp9},
    {"vp8", protocol::VideoCodec::Vp8},   {"h265", protocol::VideoCodec::H265},
    {"h264", protocol::VideoCodec::H264},
};

// A CLI11 validator: an empty string accepts the value, and any other string rejects it and is the
// message shown.
std::string validate_size(const std::string& text) {
    return parse_size(text) ? std::string() : "expected WIDTHxHEIGHT, e.g. 1280x720, got " + text;
}

// Prints the error's report on standard error and gives exit status 1, so callers can return
// fail(...) directly.
int fail(const Error& error) {
    std::cerr << "zephrane-client: " << error.report();
    return 1;
}

// Runs the actions of one session, in order. Ends with the session detached or closed.
class ActionRunner {
public:
    // `with_audio`: the session was asked for its sound, so recordings get an audio track.
    ActionRunner(Client& client, protocol::SessionReady& ready, bool json, bool with_audio)
        : client_(client), ready_(ready), json_(json), stream_(client), with_audio_(with_audio) {}

    // The exit status.
    int run(const std::vector<Action>& actions) {
        // Actions run strictly in list order. Detach, close and view each end the chain, so an
        // action listed after one of them is never run.
        for (const Action& action : actions) {
            // Detach only leaves the loop; the detach request itself is sent after the loop, the
            // same as when the list runs out.
            if (std::holds_alternative<action::Detach>(action)) {
                break;
            }
            if (std::holds_alternative<action::Close>(action)) {
                return close();
            }
            // The viewer runs until it returns. Then the session is closed if the view asked for
            // that, and detached otherwise.
            if (const auto* view = std::get_if<action::View>(&action)) {
                if (auto viewed = viewer::run_viewer(client_, ready_, {.show_stats = view->stats}); !viewed) {
                    return fail(viewed.error());
                }
                if (view->close) {
                    return close();
                }
                break;
            }
            // Every other action reaches its take() overload. The first failure stops the chain
            // and becomes exit status 1 without a detach request.
            if (auto done = std::visit([this](const auto& step) { return take(step); }, action); !done) {
                return fail(done.error());
            }
            // Flushed after each action so its line shows while a later action, such as a long
            // record or wait, is still running.
            std::cout.flush();
        }
        // Reached when the list runs out or a detach action ends it.
        if (auto detached = detach_session(client_); !detached) {
            return fail(detached.error());
        }
        std::cout << "Detached from session " << ready_.session_id << "\n";
        return 0;
    }

private:
    using Outcome = std::expected<void, Error>;

    // Sends the close request through close_current_session and reports the closed id; exit status
    // 0 on success.
    int close() {
        if (auto closed = close_current_session(client_); !closed) {
            return fail(closed.error());
        }
        std::cout << "Closed session " << ready_.session_id << "\n";
        return 0;
    }

    // Takes the stream's current picture and writes it as PNG. A picture error is wrapped with
    // "screenshot failed", while a write error is returned as it is.
    Outcome take(const action::Screenshot& screenshot) {
        auto picture = stream_.current_picture();
        if (!picture) {
            return std::unexpected(Error("screenshot failed", picture.error()));
        }
        if (auto written = write_png(*picture, screenshot.out); !written) {
            return written;
        }
        std::cout << fmt::format("Wrote {}x{} picture to {}\n", picture->width, picture->height, screenshot.out);
        return {};
    }

    // Records the stream from the picture on screen (the packets since the last key frame,
    // already received) through everything that arrives until the time is up. A still screen
    // sends nothing, so a wait that runs out at the end is not an error.
    Outcome take(const action::Record& record) {
        // The file gets an audio track only when the session was asked for its sound.
        auto recorder = MatroskaRecorder::create(record.out, with_audio_);
        if (!recorder) {
            return std::unexpected(recorder.error());
        }
        // Seeding the file with the packets since the last key frame gives it a decodable start
        // without waiting for the next key frame.
        for (const protocol::VideoFrame& frame : stream_.since_keyframe()) {
            if (auto added = recorder->add(frame); !added) {
                return added;
            }
        }
        // record.seconds may be fractional: 2.5 becomes two and a half seconds of steady_clock
        // ticks after now.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(record.seconds));
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            // The wait is the time left rounded up to whole milliseconds, so 0.3 ms left still
            // waits 1 ms rather than 0.
            auto received = stream_.next_media(std::chrono::ceil<std::chrono::milliseconds>(until - now));
            if (!received) {
                // A timeout means nothing arrived before the deadline, which ends the recording
                // normally.
                if (is_wait_timeout(received.error())) {
                    break;
                }
                return std::unexpected(Error("recording failed", received.error()));
            }
            auto added = std::visit(
                [&](const auto& media) {
                    // Audio chunks are added as they are; the other media alternative carries its
                    // video frame in .frame.
                    if constexpr (std::is_same_v<std::decay_t<decltype(media)>, protocol::AudioChunk>) {
                        return recorder->add(media);
                    } else {
                        return recorder->add(media.frame);
                    }
                },
                *received);
            if (!added) {
                return added;
            }
        }
        // The recording is finished before the count is reported; a failure there is returned
        // instead of the message.
        if (auto finished = recorder->finish(); !finished) {
            return finished;
        }
        std::cout << fmt::format("Wrote {} packets to {}\n", recorder->packets(), record.out);
        return {};
    }

    Outcome take(const action::Resize& resize) {
        const Size size = resize.size;
        // Asking for the size the session already has sends nothing, since no frame of a new size
        // would come to end the wait below.
        if (size.width == ready_.width && size.height == ready_.height) {
            std::cout << fmt::format("Already {}x{}\n", size.width, size.height);
            return {};
        }
        if (auto sent = client_.connection().send(protocol::SessionResize{size.width, size.height}); !sent) {
            return sent;
        }
        // The server clamps the size; wait until frames stop arriving at the old one.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        // Frames are read with no timeout of their own, so the deadline is checked only between
        // frames. When frames keep arriving at the old size, the loop ends with the 15 s error.
        for (;;) {
            if (std::chrono::steady_clock::now() > deadline) {
                return std::unexpected(Error("resize failed: no frame of a new size within 15 s"));
            }
            auto received = stream_.next();
            if (!received) {
                return std::unexpected(Error("resize failed", received.error()));
            }
            const auto& frame = received->frame;
            if (frame.width != ready_.width || frame.height != ready_.height) {
                // ready_ refers to run()'s SessionReady, so the new size is kept for later resizes
                // in the chain.
                ready_.width = frame.width;
                ready_.height = frame.height;
                std::cout << fmt::format("Resized to {}x{}\n", frame.width, frame.height);
                return {};
            }
        }
    }

    // These steps only forward to the input and clipboard helpers and return their outcome.
    // clip_wait also gets json_ to choose its output form.
    Outcome take(const action::Type& type) { return type_text(client_, type.text); }
    Outcome take(const action::Keys& keys) { return press_keys(client_, keys.combinations); }
    Outcome take(const action::Move& move) { return move_pointer(client_, move.x, move.y); }
    Outcome take(const action::Click& step) { return click(client_, step.x, step.y, step.button); }
    Outcome take(const action::Scroll& step) { return scroll(client_, step.dx, step.dy); }
    Outcome take(const action::ClipSet& step) { return clip_set(client_, step.text); }
    Outcome take(const action::ClipSetFiles& step) { return clip_set_files(client_, step.paths); }
    Outcome take(const action::ClipWait& step) { return clip_wait(client_, step.seconds, step.dir, json_); }

    // Keeps taking (and decoding) the video, so that the server is not held up meanwhile and
    // a later screenshot decodes.
    Outcome take(const action::Wait& wait) {
        // wait.time is already a duration, so it is added to now directly.
        const auto until = std::chrono::steady_clock::now() + wait.time;
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            auto received = stream_.next(std::chrono::ceil<std::chrono::milliseconds>(until - now));
            // An error before the deadline fails the wait. A failure once the time is up, such as
            // the last receive timing out, counts as a finished wait.
            if (!received && std::chrono::steady_clock::now() < until) {
                return std::unexpected(Error("wait failed", received.error()));
            }
        }
        return {};
    }

    // Handled by run().
    Outcome take(const action::View&) { return {}; }
    // Not reached, since run() handles these three before visiting, but std::visit needs an
    // overload for every alternative.
    Outcome take(const action::Detach&) { return {}; }
    Outcome take(const action::Close&) { return {}; }

    Client& client_;
    protocol::SessionReady& ready_;
    bool json_;
    // Built on the same client. Screenshot, record, resize and wait all read video through this
    // one stream.
    VideoStream stream_;
    bool with_audio_ = false;
};

}  // namespace

// Holds what CLI11 parses for both commands. The App pointers let parsed() and run() tell which
// command was chosen, and let actions() read the leftover words.
struct SessionCommands::Options {
    CLI::App* root = nullptr;
    CLI::App* create = nullptr;
    CLI::App* attach = nullptr;

    // create
    std::string app;
    // Filled by repeated --arg, one word each, because allow_extra_args(false) stops one --arg
    // from taking several words.
    std::vector<std::string> args;
    bool desktop = false;
    std::string shell;
    // The default goes through the same validate_size check as a given --size and is shown in help
    // through capture_default_str.
    std::string size = "1280x720";
    // attach
    std::string session_id;
    // both
    bool audio = false;
    std::vector<std::string> codecs;
    int quality = 75;
    std::string preset;
    // Empty unless --crf is given, so the request's crf is set only then.
    std::optional<int> crf;

    void add_encoder_options(CLI::App* command) {
        // allow_extra_args(false) makes each --codec take one word, so the words after it stay
        // actions.
        command->add_option("--codec", codecs, "A codec this client decodes (av1, vp9, vp8, h265, h264); "
                                               "repeat for several. Default: all")
            ->check(CLI::IsMember(CODEC_NAMES))
            ->allow_extra_args(false);
        // The check accepts 0 to 255, which keeps the later uint8_t cast from wrapping.
        command->add_option("--quality", quality, "Quality 1-100 (sets the bitrate)")
            ->check(CLI::Range(0, 255))
            ->capture_default_str();
        command->add_option("--preset", preset, "Encoder preset");
        command->add_option("--crf", crf, "Encoder constant rate factor")->check(CLI::Range(0, 255));
    }

    // The actions are the words after the command's own options; they are parsed by
    // parse_actions, so that any action may be given more than once.
    static void take_actions(CLI::App* command) {
        // prefix_command makes parsing stop at the first word that is not an option. That word and
        // everything after it go to remaining() for parse_actions.
        command->prefix_command();
        command->allow_extras();
        command->footer(actions_help_text());
    }

    std::vector<protocol::VideoCodec> codec_list() const {
        std::vector<protocol::VideoCodec> list;
        for (const auto& name : codecs) {
            list.push_back(CODEC_NAMES.at(name));
        }
        // No --codec means the full preferred list rather than an empty one.
        return list.empty() ? protocol::VideoCodec::all_preferred() : list;
    }

    protocol::SessionCreate create_request() const {
        protocol::SessionCreate request;
        // --desktop wins over --app, and a missing --app also means a desktop. The app gets the
        // --arg words as its arguments.
        request.mode = desktop || app.empty() ? protocol::SessionMode::desktop()
                                              : protocol::SessionMode::app(app, args);
        // The --size check already accepted this text, so the parse holds a value.
        auto parsed = parse_size(size);
        request.width = parsed->width;
        request.height = parsed->height;
        request.audio = audio;
        request.quality = static_cast<uint8_t>(quality);
        if (!shell.empty()) {
            request.desktop_shell = shell;
        }
        fill_encoder(request);
        return request;
    }

    protocol::SessionAttach attach_request() const {
        protocol::SessionAttach request;
        request.session_id = session_id;
        request.audio = audio;
        request.quality = static_cast<uint8_t>(quality);
        fill_encoder(request);
        return request;
    }

    template <typename Request>
    void fill_encoder(Request& request) const {
        // Shared by both request types, which have the same encoder fields. Preset and crf stay
        // unset when they were not given.
        if (!preset.empty()) {
            request.encoder_preset = preset;
        }
        if (crf) {
            request.encoder_crf = static_cast<uint8_t>(*crf);
        }
        request.supported_codecs = codec_list();
    }
};

// create and attach share one Options, so flags such as --audio and --quality bind to the same
// fields whichever command runs.
SessionCommands::SessionCommands(CLI::App& app) : options_(std::make_unique<Options>()) {
    Options& o = *options_;
    o.root = &app;
    o.create = app.add_subcommand("create", "Create a session, then run the actions given after it");
    o.create->add_option("--app", o.app, "Show this application alone; without it, a desktop");
    o.create->add_option("--arg", o.args, "An argument of the application; repeat for several")
        ->allow_extra_args(false);
    o.create->add_flag("--desktop", o.desktop, "A desktop session (the default without --app)");
    o.create->add_option("--shell", o.shell, "The desktop's shell command");
    o.create->add_option("--size", o.size, "Output size")->check(validate_size)->capture_default_str();
    o.create->add_flag("--audio", o.audio, "Ask for the session's sound (record writes it as Opus)");
    o.add_encoder_options(o.create);
    Options::take_actions(o.create);

    o.attach = app.add_subcommand("attach", "Attach to a running session, then run the actions given after it");
    // Required and positional, so the id is taken before the action words.
    o.attach->add_option("ID", o.session_id, "Session id")->required();
    o.attach->add_flag("--audio", o.audio, "Ask for the session's sound (record writes it as Opus)");
    o.add_encoder_options(o.attach);
    Options::take_actions(o.attach);
}

SessionCommands::~SessionCommands() = default;

// CLI11 marks as parsed the subcommand the command line entered, so this is true after either was
// chosen.
bool SessionCommands::parsed() const { return options_->create->parsed() || options_->attach->parsed(); }

std::expected<std::vector<Action>, std::string> SessionCommands::actions() const {
    // The words after the command's options reach the tool's own command line in order.
    return parse_actions(options_->root->remaining());
}

int SessionCommands::run(Client& client, const std::vector<Action>& actions, bool json) {
    Options& o = *options_;
    // The request depends only on whether create was parsed; anything else is taken as attach, so
    // run() belongs after parsed() returned true.
    const bool creating = o.create->parsed();
    auto ready = creating ? create_session(client, o.create_request()) : attach_session(client, o.attach_request());
    if (!ready) {
        return fail(ready.error());
    }
    // A session without a reported codec prints "unknown".
    const std::string codec(ready->codec ? ready->codec->display() : "unknown");
    if (json) {
        // Doubled braces in the format are literal braces. Both strings go through json_string, so
        // quotes and control characters in them are escaped.
        std::cout << fmt::format("{{\"session_id\":{},\"width\":{},\"height\":{},\"codec\":{}}}\n",
                                 json_string(ready->session_id), ready->width, ready->height, json_string(codec));
    } else {
        std::cout << fmt::format("Session {} ready: {}x{} {}\n", ready->session_id, ready->width, ready->height,
                                 codec);
    }
    // Flushed so the ready line is out before the first action, which may run for a long time.
    std::cout.flush();
    // o.audio tells the runner to give recordings an audio track, because the session was asked
    // for its sound.
    ActionRunner runner(client, *ready, json, o.audio);
    return runner.run(actions);
}

}  // namespace zephrane::client
