#include "client/tool/session_commands.h"

#include "client/session/clipboard.h"
#include "client/session/media_files.h"
#include "client/session/session.h"
#include "client/session/video_stream.h"
#include "client/tool/output.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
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

std::expected<void, Error> clip_set(Client& client, const std::string& text) {
    protocol::ClipboardSend send;
    send.mime_type = "text/plain";
    send.data.assign(text.begin(), text.end());
    return client.connection().send(std::move(send));
}

std::expected<void, Error> clip_set_files(Client& client, const std::vector<std::string>& names) {
    auto files = files_to_send(std::vector<std::filesystem::path>(names.begin(), names.end()));
    if (!files) {
        return std::unexpected(files.error());
    }
    const std::size_t count = files->files.size();
    if (auto sent = client.connection().send(std::move(*files)); !sent) {
        return sent;
    }
    std::cout << fmt::format("Sent {} file(s) to the clipboard\n", count);
    return {};
}

// Prints a clipboard change: text as it is (then a line feed), files as the paths saved.
std::expected<void, Error> show_clipboard_change(const ClipboardChange& change, const std::string& dir, bool json) {
    if (const auto* text = std::get_if<protocol::ClipboardData>(&change)) {
        const std::string content(text->data.begin(), text->data.end());
        std::cout << (json ? fmt::format("{{\"text\":{}}}", json_string(content)) : content) << "\n";
        return {};
    }
    auto saved = save_received_files(std::get<protocol::FileTransferData>(change), dir);
    if (!saved) {
        return std::unexpected(Error("saving the clipboard files failed", saved.error()));
    }
    for (const auto& name : saved->refused) {
        std::cerr << "zephrane-client: not saving a file with the unusable name " << json_string(name) << "\n";
    }
    std::vector<std::string> paths;
    for (const auto& path : saved->written) {
        paths.push_back(path.string());
    }
    if (json) {
        std::string list;
        for (const auto& path : paths) {
            list += (list.empty() ? "" : ",") + json_string(path);
        }
        std::cout << "{\"files\":[" << list << "]}\n";
    } else {
        for (const auto& path : paths) {
            std::cout << "Saved " << path << "\n";
        }
    }
    return {};
}

// How long the files of a copied file list may take after the list's text: the server
// reads them on its next poll, 500 ms later.
constexpr auto FILES_AFTER_LIST = std::chrono::seconds(3);

std::expected<void, Error> clip_wait(Client& client, double seconds, const std::string& dir, bool json) {
    const auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
    auto change = next_clipboard_change(client, limit);
    if (!change) {
        return std::unexpected(Error("clip-wait failed", change.error()));
    }
    // A file copy arrives as its list's text and then the files: report the files.
    const auto* text = std::get_if<protocol::ClipboardData>(&*change);
    if (text != nullptr && is_file_list_text(std::string_view(reinterpret_cast<const char*>(text->data.data()),
                                                              text->data.size()))) {
        auto files = next_clipboard_change(client, FILES_AFTER_LIST);
        if (files && std::holds_alternative<protocol::FileTransferData>(*files)) {
            return show_clipboard_change(*files, dir, json);
        }
    }
    return show_clipboard_change(*change, dir, json);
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
    bool audio = false;
    // attach
    std::string session_id;
    // both
    std::vector<std::string> codecs;
    int quality = 75;
    std::string preset;
    std::optional<int> crf;

    // actions, per parent command
    struct Actions {
        CLI::App* screenshot = nullptr;
        CLI::App* record = nullptr;
        CLI::App* resize = nullptr;
        CLI::App* clip_set = nullptr;
        CLI::App* clip_set_files = nullptr;
        CLI::App* clip_wait = nullptr;
        CLI::App* detach = nullptr;
        CLI::App* close = nullptr;
    };
    Actions create_actions;
    Actions attach_actions;
    std::string screenshot_out;
    std::string record_out;
    double record_seconds = 5;
    std::string resize_to;
    std::string clip_text;
    std::vector<std::string> clip_files;
    double clip_wait_seconds = 10;
    std::string clip_dir = ".";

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
        actions.record = command->add_subcommand("record", "Save the video stream as Matroska (no re-encoding)");
        actions.record->add_option("--seconds", record_seconds, "How long to record")
            ->check(CLI::PositiveNumber)
            ->capture_default_str();
        actions.record->add_option("--out", record_out, "Matroska file to write")->required();
        actions.resize = command->add_subcommand("resize", "Ask for a new output size and wait for it");
        actions.resize->add_option("SIZE", resize_to, "WIDTHxHEIGHT")->required()->check(validate_size);
        actions.clip_set = command->add_subcommand("clip-set", "Put text on the session's clipboard");
        actions.clip_set->add_option("TEXT", clip_text, "The text")->required();
        actions.clip_set_files =
            command->add_subcommand("clip-set-files", "Put files on the session's clipboard (at most 12 MiB in all)");
        actions.clip_set_files->add_option("PATH", clip_files, "Files to send")->required()->check(CLI::ExistingFile);
        actions.clip_wait = command->add_subcommand(
            "clip-wait", "Wait for the next change of the session's clipboard: print text, save files");
        actions.clip_wait->add_option("SECONDS", clip_wait_seconds, "How long to wait")
            ->check(CLI::PositiveNumber)
            ->capture_default_str();
        actions.clip_wait->add_option("--dir", clip_dir, "Directory to save received files in")
            ->capture_default_str();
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
    o.create->add_flag("--audio", o.audio, "Ask for the session's sound");
    o.add_encoder_options(o.create);
    o.create_actions = o.add_actions(o.create);

    o.attach = app.add_subcommand("attach", "Attach to a running session, then run the actions given after it");
    o.attach->add_option("ID", o.session_id, "Session id")->required();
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
            auto recorder = MatroskaRecorder::create(o.record_out);
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(o.record_seconds));
            while (std::chrono::steady_clock::now() < until) {
                auto received = stream.next();
                if (!received) {
                    return fail(Error("recording failed", received.error()));
                }
                if (auto added = recorder->add(received->frame); !added) {
                    return fail(added.error());
                }
            }
            if (auto finished = recorder->finish(); !finished) {
                return fail(finished.error());
            }
            std::cout << fmt::format("Wrote {} packets to {}\n", recorder->packets(), o.record_out);
        } else if (action == actions.clip_set || action == actions.clip_set_files || action == actions.clip_wait) {
            auto done = action == actions.clip_set         ? clip_set(client, o.clip_text)
                        : action == actions.clip_set_files ? clip_set_files(client, o.clip_files)
                                                           : clip_wait(client, o.clip_wait_seconds, o.clip_dir, json);
            if (!done) {
                return fail(done.error());
            }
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
