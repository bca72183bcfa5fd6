/*
 * Builds outgoing file batches from local paths, picks clipboard changes out of the session's
 * messages, recognises file-list text, and stores received files in a directory. files_to_send and
 * save_received_files touch the filesystem and stop at the first failure. next_clipboard_change
 * leaves the waiting, the time-out and the end of the session to next_message_where.
 */
#include "client/session/clipboard.h"

#include "common/file_io.h"
#include "client/session/session.h"
#include "protocol/clipboard_files.h"

#include <system_error>

namespace zephrane::client {
namespace {

namespace fs = std::filesystem;

// Used only to put a path into error messages.
std::string path_text(const fs::path& path) { return path.string(); }

}  // namespace

std::expected<protocol::FileTransferSend, Error> files_to_send(const std::vector<fs::path>& paths) {
    protocol::FileTransferSend send;
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        std::error_code ec;
        // An error from the status check also lands here as "not a regular file", because
        // is_regular_file then returns false.
        if (!fs::is_regular_file(path, ec)) {
            return std::unexpected(Error(path_text(path) + ": not a regular file"));
        }
        const auto size = fs::file_size(path, ec);
        if (ec) {
            return std::unexpected(Error(path_text(path) + ": " + ec.message()));
        }
        // The running total is checked before the file is read, so an oversize batch is refused
        // without reading that file: 8 MiB then 5 MiB stops at the second file with 13 MiB.
        total += size;
        if (total > CLIPBOARD_FILES_CAP) {
            return std::unexpected(Error("the files hold more than the 12 MiB a clipboard transfer may carry"));
        }
        auto content = read_whole_file(path);
        if (!content) {
            return std::unexpected(Error(path_text(path) + ": " + content.error().message()));
        }
        // Only the last path component is sent, so two paths ending in the same name give two
        // entries of that name.
        send.files.push_back(
            protocol::FileEntry{path.filename().string(), protocol::Bytes(content->begin(), content->end())});
    }
    return send;
}

std::expected<ClipboardChange, Error> next_clipboard_change(Client& client,
                                                            std::optional<std::chrono::milliseconds> timeout) {
    auto next = next_message_where(
        client,
        [](const protocol::Message& m) {
            return std::holds_alternative<protocol::ClipboardData>(m) ||
                   std::holds_alternative<protocol::FileTransferData>(m);
        },
        "a clipboard change", timeout);
    if (!next) {
        return std::unexpected(next.error());
    }
    if (auto* text = std::get_if<protocol::ClipboardData>(&*next)) {
        return std::move(*text);
    }
    return std::get<protocol::FileTransferData>(std::move(*next));
}

bool is_file_list_text(std::string_view text) {
    bool any = false;
    for (const auto line : protocol::trimmed_lines(text)) {
        if (line.empty() || line.starts_with('#')) {
            continue;
        }
        if (!line.starts_with("file://")) {
            return false;
        }
        any = true;
    }
    return any;
}

std::expected<SavedFiles, Error> save_received_files(const protocol::FileTransferPayload& files, const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return std::unexpected(Error(path_text(dir) + ": " + ec.message()));
    }
    SavedFiles saved;
    for (const auto& file : files.files) {
        auto name = protocol::sanitize_filename(file.name);
        if (!name) {
            // The refused name is kept as received, not sanitized, so the caller can report it.
            saved.refused.push_back(file.name);
            continue;
        }
        const fs::path path = dir / *name;
        const std::string_view content(reinterpret_cast<const char*>(file.data.data()), file.data.size());
        // A failed write ends the whole call; files already written stay on disk, but the returned
        // error does not list them.
        if (auto written = write_whole_file(path, content); !written) {
            return std::unexpected(Error(path_text(path) + ": " + written.error().message()));
        }
        saved.written.push_back(path);
    }
    return saved;
}

}  // namespace zephrane::client
