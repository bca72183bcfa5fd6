#include "client/tool/session_commands.h"

#include "client/session/media_files.h"
#include "client/session/session.h"
#include "client/session/video_stream.h"
#include "client/tool/output.h"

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

const std::map<std::string, protocol::VideoCodec> CODEC_NAMES = {
    {"av1", protocol::VideoCodec::Av1},   {"vp9", protocol::VideoCodec::Vp9},
    {"vp8", protocol::VideoCodec::Vp8},   {"h265", protocol::VideoCodec::H265},
    {"h264", protocol::VideoCodec::H264},
};

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
};

std::optional<Size> parse_size(const std::string& text) {
    unsigned width = 0;
    unsigned height = 0;
    char x = 0;
    char extra = 0;
    if (std::sscanf(text.c_str(), "%u%c%u%c", &width, &x, &height, &extra) != 3 || (x != 'x' && x != 'X') ||
        width == 0 || height == 0) {
        return std::nullopt;
    }
    return Size{width, height};
}

std::string validate_size(const std::string& text) {
    return parse_size(text) ? std::string() : "expected WIDTHxHEIGHT, e.g. 1280x720, got " + text;
}

int fail(const Error& error) {
    std::cerr << "zephrane-client: " << error.report();
    return 1;
}

}  // namespace

struct SessionCommands::Options {
    CLI::App* create = nullptr;
    CLI::App* attach = nullptr;

    // create
    std::string app;
    std::vector<std::string> args;
    bool desktop = false;
    std::string shell;
    std::string size = "1280x720";
    // attach
    std::string session_id;
    // both
    bool audio = false;
    std::vector<std::string> codecs;
    int quality = 75;
    std::string preset;
    std::optional<int> crf;

    // actions, per parent command
    struct Actions {
        CLI::App* screenshot = nullptr;
        CLI::App* record = nullptr;
        CLI::App* resize = nullptr;
        CLI::App* detach = nullptr;
        CLI::App* close = nullptr;
    };
    Actions create_actions;
    Actions attach_actions;
    std::string screenshot_out;
    std::string record_out;
    double record_seconds = 5;
    std::string resize_to;

    void add_encoder_options(CLI::App* command) {
        command->add_option("--codec", codecs, "A codec this client decodes (av1, vp9, vp8, h265, h264); "
                                               "repeat for several. Default: all")
            ->check(CLI::IsMember(CODEC_NAMES))
            ->allow_extra_args(false);
        command->add_option("--quality", quality, "Quality 1-100 (sets the bitrate)")
            ->check(CLI::Range(0, 255))
            ->capture_default_str();
        command->add_option("--preset", preset, "Encoder preset");
        command->add_option("--crf", crf, "Encoder constant rate factor")->check(CLI::Range(0, 255));
    }

    Actions add_actions(CLI::App* command) {
        Actions actions;
        command->require_subcommand(0, 0);
        actions.screenshot = command->add_subcommand("screenshot", "Decode the next picture and save it as PNG");
        actions.screenshot->add_option("--out", screenshot_out, "PNG file to write")->required();
        actions.record = command->add_subcommand(
            "record", "Save the video stream (and the sound, with --audio) as Matroska (no re-encoding)");
        actions.record->add_option("--seconds", record_seconds, "How long to record")
            ->check(CLI::PositiveNumber)
            ->capture_default_str();
        actions.record->add_option("--out", record_out, "Matroska file to write")->required();
        actions.resize = command->add_subcommand("resize", "Ask for a new output size and wait for it");
        actions.resize->add_option("SIZE", resize_to, "WIDTHxHEIGHT")->required()->check(validate_size);
        actions.detach = command->add_subcommand("detach", "Leave the session running (the default)");
        actions.close = command->add_subcommand("close", "Close the session: its compositor ends");
        return actions;
    }

    std::vector<protocol::VideoCodec> codec_list() const {
        std::vector<protocol::VideoCodec> list;
        for (const auto& name : codecs) {
            list.push_back(CODEC_NAMES.at(name));
        }
        return list.empty() ? protocol::VideoCodec::all_preferred() : list;
    }

    protocol::SessionCreate create_request() const {
        protocol::SessionCreate request;
        request.mode = desktop || app.empty() ? protocol::SessionMode::desktop()
                                              : protocol::SessionMode::app(app, args);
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
        if (!preset.empty()) {
            request.encoder_preset = preset;
        }
        if (crf) {
            request.encoder_crf = static_cast<uint8_t>(*crf);
        }
        request.supported_codecs = codec_list();
    }
};

SessionCommands::SessionCommands(CLI::App& app) : options_(std::make_unique<Options>()) {
    Options& o = *options_;
    o.create = app.add_subcommand("create", "Create a session, then run the actions given after it");
    o.create->add_option("--app", o.app, "Show this application alone; without it, a desktop");
    o.create->add_option("--arg", o.args, "An argument of the application; repeat for several")
        ->allow_extra_args(false);
    o.create->add_flag("--desktop", o.desktop, "A desktop session (the default without --app)");
    o.create->add_option("--shell", o.shell, "The desktop's shell command");
    o.create->add_option("--size", o.size, "Output size")->check(validate_size)->capture_default_str();
    o.create->add_flag("--audio", o.audio, "Ask for the session's sound (record writes it as Opus)");
    o.add_encoder_options(o.create);
    o.create_actions = o.add_actions(o.create);

    o.attach = app.add_subcommand("attach", "Attach to a running session, then run the actions given after it");
    o.attach->add_option("ID", o.session_id, "Session id")->required();
    o.attach->add_flag("--audio", o.audio, "Ask for the session's sound (record writes it as Opus)");
    o.add_encoder_options(o.attach);
    o.attach_actions = o.add_actions(o.attach);
}

SessionCommands::~SessionCommands() = default;

bool SessionCommands::parsed() const { return options_->create->parsed() || options_->attach->parsed(); }

int SessionCommands::run(Client& client, bool json) {
    Options& o = *options_;
    const bool creating = o.create->parsed();
    auto ready = creating ? create_session(client, o.create_request()) : attach_session(client, o.attach_request());
    if (!ready) {
        return fail(ready.error());
    }
    const std::string codec(ready->codec ? ready->codec->display() : "unknown");
    if (json) {
        std::cout << fmt::format("{{\"session_id\":{},\"width\":{},\"height\":{},\"codec\":{}}}\n",
                                 json_string(ready->session_id), ready->width, ready->height, json_string(codec));
    } else {
        std::cout << fmt::format("Session {} ready: {}x{} {}\n", ready->session_id, ready->width, ready->height,
                                 codec);
    }
    std::cout.flush();

    const Options::Actions& actions = creating ? o.create_actions : o.attach_actions;
    CLI::App* command = creating ? o.create : o.attach;
    VideoStream stream(client);
    for (CLI::App* action : command->get_subcommands()) {
        if (action == actions.close) {
            if (auto closed = close_current_session(client); !closed) {
                return fail(closed.error());
            }
            std::cout << "Closed session " << ready->session_id << "\n";
            return 0;
        }
        if (action == actions.detach) {
            break;
        }
        if (action == actions.screenshot) {
            auto picture = stream.next_picture();
            if (!picture) {
                return fail(Error("screenshot failed", picture.error()));
            }
            if (auto written = write_png(*picture, o.screenshot_out); !written) {
                return fail(written.error());
            }
            std::cout << fmt::format("Wrote {}x{} picture to {}\n", picture->width, picture->height,
                                     o.screenshot_out);
        } else if (action == actions.record) {
            auto recorder = MatroskaRecorder::create(o.record_out, o.audio);
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(o.record_seconds));
            while (std::chrono::steady_clock::now() < until) {
                auto received = stream.next_media();
                if (!received) {
                    return fail(Error("recording failed", received.error()));
                }
                auto added = std::visit(
                    [&](const auto& media) {
                        if constexpr (std::is_same_v<std::decay_t<decltype(media)>, protocol::AudioChunk>) {
                            return recorder->add(media);
                        } else {
                            return recorder->add(media.frame);
                        }
                    },
                    *received);
                if (!added) {
                    return fail(added.error());
                }
            }
            if (auto finished = recorder->finish(); !finished) {
                return fail(finished.error());
            }
            std::cout << fmt::format("Wrote {} packets to {}\n", recorder->packets(), o.record_out);
        } else if (action == actions.resize) {
            auto size = *parse_size(o.resize_to);
            if (size.width == ready->width && size.height == ready->height) {
                std::cout << fmt::format("Already {}x{}\n", size.width, size.height);
                continue;
            }
            if (auto sent = client.connection().send(protocol::SessionResize{size.width, size.height}); !sent) {
                return fail(sent.error());
            }
            // The server clamps the size; wait until frames stop arriving at the old one.
            const uint32_t old_width = ready->width;
            const uint32_t old_height = ready->height;
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            for (;;) {
                if (std::chrono::steady_clock::now() > deadline) {
                    return fail(Error("resize failed: no frame of a new size within 15 s"));
                }
                auto received = stream.next();
                if (!received) {
                    return fail(Error("resize failed", received.error()));
                }
                const auto& frame = received->frame;
                if (frame.width != old_width || frame.height != old_height) {
                    ready->width = frame.width;
                    ready->height = frame.height;
                    std::cout << fmt::format("Resized to {}x{}\n", frame.width, frame.height);
                    break;
                }
            }
        }
        std::cout.flush();
    }
    if (auto detached = detach_session(client); !detached) {
        return fail(detached.error());
    }
    std::cout << "Detached from session " << ready->session_id << "\n";
    return 0;
}

}  // namespace zephrane::client
