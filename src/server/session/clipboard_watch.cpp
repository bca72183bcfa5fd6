#include "server/session/clipboard_watch.h"

#include "common/log.h"
#include "common/siphash.h"
#include "common/utf8.h"
#include "protocol/body.h"
#include "protocol/clipboard_files.h"
#include "protocol/errors.h"
#include "server/session/bounded_program.h"
#include "server/session/clipboard_file_io.h"
#include "server/session/user_rights.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zephrane::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

auto transport_log() { return logger("zephrane_server::transport"); }

constexpr auto POLL_INTERVAL = 500ms;
// What one wl-paste run may hand over. Text beyond a frame's payload could never be sent;
// type lists and uri-lists are small unless something is wrong.
constexpr std::size_t TEXT_LIMIT = protocol::MAX_PAYLOAD_LEN;
constexpr std::size_t TYPE_LIST_LIMIT = 64 * 1024;
constexpr std::size_t URI_LIST_LIMIT = 1024 * 1024;

// Whether the message fits in one frame.
bool fits_one_frame(const protocol::Message& message) {
    auto size = protocol::body::encoded_size(message);
    return size && *size <= protocol::MAX_PAYLOAD_LEN;
}

// Whether a `wl-paste --list-types` output names text/uri-list on a line of its own.
bool offers_uri_list(std::string_view output) {
    const std::string text = utf8::to_lossy(output);
    const auto lines = protocol::trimmed_lines(text);
    return std::find(lines.begin(), lines.end(), "text/uri-list") != lines.end();
}

class Watch {
public:
    Watch(ClipboardTarget target, BoundedSender<ClipboardEvent> events, OneShotReceiver<StopSignal> stop,
          ClipboardFingerprints fingerprints)
        : target_(std::move(target)), events_(std::move(events)), stop_(std::move(stop)),
          fingerprints_(std::move(fingerprints)) {}

    void run() {
        auto log = transport_log();
        if (!wl_paste_available()) {
            log->warn("wl-paste not available \u2014 clipboard sync disabled");
            return;
        }
        log->info("Clipboard watch started on {}", target_.socket_name);
        while (pause()) {
            if (!check_text()) {
                break;
            }
            if (!offers_files()) {
                last_uri_list_ = 0;
                continue;
            }
            if (!check_files()) {
                break;
            }
        }
        log->info("Clipboard watch thread exiting");
    }

private:
    // Only whether the program starts matters; it talks to no compositor.
    bool wl_paste_available() {
        auto probe = target_.program("wl-paste", {"--version"});
        probe.remove_env("WAYLAND_DISPLAY");
        probe.remove_env("XDG_RUNTIME_DIR");
        auto run = run_bounded(std::move(probe), std::nullopt, 0, CLIPBOARD_PROGRAM_TIMEOUT);
        return run.has_value() || run.error().kind == ProgramFailure::Kind::TimedOut;
    }

    // Waits one poll interval; false when the stop signal came or the session is gone (a
    // session that failed after starting the watch never signals it). A stop channel closed
    // without a signal is not looked at again.
    bool pause() {
        if (!events_.receiver_alive()) {
            return false;
        }
        const auto until = Clock::now() + POLL_INTERVAL;
        if (stop_.valid()) {
            auto polled = stop_.wait_until(until);
            if (polled.is_ready()) {
                return false;
            }
            if (polled.is_closed()) {
                stop_.reset();
            }
        }
        std::this_thread::sleep_until(until);
        return true;
    }

    // One wl-paste run; nothing when it could not run or did not finish in time.
    std::optional<ProgramRun> paste(std::vector<std::string> args, std::size_t limit) {
        auto run = run_bounded(target_.program("wl-paste", std::move(args)), std::nullopt, limit,
                               CLIPBOARD_PROGRAM_TIMEOUT);
        if (!run) {
            // A client that never serves its offer makes every poll time out: say it once.
            if (!paste_failing_) {
                transport_log()->warn("clipboard watch: wl-paste failed: {}", run.error().text);
            }
            paste_failing_ = true;
            return std::nullopt;
        }
        paste_failing_ = false;
        return std::move(*run);
    }

    bool send(ClipboardEvent event) { return events_.send(std::move(event)); }

    // False when the session no longer takes events.
    bool check_text() {
        auto run = paste({"--no-newline"}, TEXT_LIMIT);
        if (!run || (!run->output_over_limit && !run->succeeded()) || run->output.empty()) {
            return true;
        }
        const std::uint64_t seen = hash_text(run->output);
        if (seen == last_text_) {
            return true;
        }
        last_text_ = seen;
        // wl-copy offers a uri-list as plain text too: the client's own files come back here
        // as their list's text, which is no change either.
        if (seen == fingerprints_.last_clipboard_hash->load() || seen == fingerprints_.last_file_list_hash->load()) {
            return true;
        }
        protocol::Message message = protocol::ClipboardData{
            protocol::ClipboardPayload{"text/plain", protocol::Bytes(run->output.begin(), run->output.end())}};
        if (run->output_over_limit || !fits_one_frame(message)) {
            transport_log()->warn("Clipboard text of {}{} bytes does not fit in one message, not sent to client",
                                  run->output_over_limit ? "more than " : "", run->output.size());
            return true;
        }
        transport_log()->debug("Clipboard changed ({} bytes), sending to client", run->output.size());
        return send(protocol::ClipboardPayload(std::move(std::get<protocol::ClipboardData>(message))));
    }

    bool offers_files() {
        auto run = paste({"--list-types"}, TYPE_LIST_LIMIT);
        return run && run->succeeded() && !run->output_over_limit && offers_uri_list(run->output);
    }

    // False when the session no longer takes events.
    bool check_files() {
        auto run = paste({"--type", "text/uri-list", "--no-newline"}, URI_LIST_LIMIT);
        if (!run || (!run->output_over_limit && !run->succeeded()) || run->output.empty()) {
            return true;
        }
        const std::uint64_t seen = hash_text(run->output);
        if (seen == last_uri_list_) {
            return true;
        }
        last_uri_list_ = seen;
        if (seen == fingerprints_.last_file_list_hash->load()) {
            return true;
        }
        auto log = transport_log();
        if (run->output_over_limit) {
            log->warn("clipboard file transfer: file list longer than {} bytes, not sent to client", URI_LIST_LIMIT);
            return true;
        }
        const auto paths = protocol::parse_uri_list(utf8::to_lossy(run->output));
        auto read = with_user_rights(target_.credentials, [&] { return read_clipboard_files(paths); });
        if (!read) {
            log->warn("clipboard file transfer: cannot read as the session's user: {}", read.error());
            return true;
        }
        if (!*read || (*read)->empty()) {
            return true;
        }
        const std::size_t count = (*read)->size();
        protocol::Message message = protocol::FileTransferData{protocol::FileTransferPayload{std::move(**read)}};
        if (!fits_one_frame(message)) {
            log->warn("clipboard file transfer: {} file(s) do not fit in one message, not sent to client", count);
            return true;
        }
        log->debug("Clipboard file list changed ({} file(s)), sending to client", count);
        return send(protocol::FileTransferPayload(std::move(std::get<protocol::FileTransferData>(message))));
    }

    ClipboardTarget target_;
    BoundedSender<ClipboardEvent> events_;
    OneShotReceiver<StopSignal> stop_;
    ClipboardFingerprints fingerprints_;
    std::uint64_t last_text_ = 0;
    std::uint64_t last_uri_list_ = 0;
    bool paste_failing_ = false;
};

}  // namespace

void clipboard_watch_thread(ClipboardTarget target, BoundedSender<ClipboardEvent> events,
                            OneShotReceiver<StopSignal> stop, ClipboardFingerprints fingerprints) {
    Watch(std::move(target), std::move(events), std::move(stop), std::move(fingerprints)).run();
}

}  // namespace zephrane::server
