#include "server/session/clipboard_transfer.h"

#include "common/debug_text.h"
#include "common/log.h"
#include "common/log_text.h"
#include "common/siphash.h"
#include "protocol/clipboard_files.h"
#include "server/session/bounded_program.h"
#include "server/session/clipboard_file_io.h"
#include "server/session/user_rights.h"

#include <chrono>
#include <expected>
#include <string_view>

namespace zephrane::server {
namespace {

namespace fs = std::filesystem;

auto transport_log() { return logger("zephrane_server::transport"); }

// A media type goes to wl-copy as one argument: it cannot carry a NUL, and no real type is
// anywhere near this long.
constexpr std::size_t MIME_TYPE_LIMIT = 255;

// Runs wl-copy with `bytes` on its standard input; the error says why it did not run. Its
// exit status is not looked at: wl-copy keeps serving the clipboard from a child of its own.
std::expected<void, std::string> copy_to_clipboard(const ClipboardTarget& target, const std::string& mime_type,
                                                   std::string_view bytes) {
    auto run = run_bounded(target.program("wl-copy", {"--type", mime_type}), bytes, 0, CLIPBOARD_PROGRAM_TIMEOUT);
    if (!run) {
        return std::unexpected(run.error().text);
    }
    return {};
}

std::string_view as_text(const protocol::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Milliseconds since the Unix epoch as text; "0" if the clock reads earlier.
std::string unix_millis_text() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return std::to_string(millis > 0 ? millis : 0);
}

}  // namespace

void set_remote_clipboard(const ClipboardTarget& target, std::string mime_type, const protocol::Bytes& data) {
    if (mime_type.empty()) {
        mime_type = "text/plain";
    }
    if (mime_type.size() > MIME_TYPE_LIMIT || mime_type.find('\0') != std::string::npos) {
        transport_log()->warn("rejecting ClipboardSend: unusable mime type {}",
                              debug_quoted(mime_type.substr(0, MIME_TYPE_LIMIT)));
        return;
    }
    if (auto copied = copy_to_clipboard(target, mime_type, as_text(data)); !copied) {
        transport_log()->warn("wl-copy failed: {}", copied.error());
    }
}

void receive_file_transfer(const ClipboardTarget& target, const protocol::FileTransferPayload& payload,
                           const std::shared_ptr<std::atomic<std::uint64_t>>& last_file_list_hash) {
    if (payload.files.empty()) {
        return;
    }
    auto log = transport_log();
    std::uint64_t total = 0;
    for (const auto& file : payload.files) {
        total += file.data.size();
    }
    if (total > FILE_BATCH_CAP) {
        log->warn("rejecting FileTransferSend: {} bytes exceeds the {} MiB cap", total, FILE_BATCH_CAP / (1024 * 1024));
        return;
    }
    const fs::path dir = target.received_files_root() / unix_millis_text();
    auto stored = with_user_rights(target.credentials, [&] { return store_received_files(dir, payload.files); });
    if (!stored) {
        log->warn("clipboard file transfer: cannot write as the session's user: {}", stored.error());
        return;
    }
    if (!*stored) {
        return;
    }
    const auto& paths = **stored;
    if (paths.empty()) {
        log->warn("clipboard file transfer: no files were written (all rejected/failed)");
        return;
    }
    const std::string uri_list = protocol::build_uri_list(paths);
    last_file_list_hash->store(hash_text(uri_list));
    if (auto copied = copy_to_clipboard(target, "text/uri-list", uri_list); !copied) {
        log->warn("clipboard file transfer: wl-copy failed: {}", copied.error());
        return;
    }
    log->info("Clipboard file transfer: wrote {} file(s) to {} and set remote clipboard", paths.size(),
              printable(dir.string()));
}

}  // namespace zephrane::server
