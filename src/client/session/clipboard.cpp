#include "client/session/clipboard.h"

#include "common/file_io.h"
#include "protocol/clipboard_files.h"
#include "protocol/utf8.h"

#include <system_error>

namespace zephrane::client {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string path_text(const fs::path& path) { return path.string(); }

}  // namespace

std::expected<protocol::FileTransferSend, Error> files_to_send(const std::vector<fs::path>& paths) {
    protocol::FileTransferSend send;
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) {
            return std::unexpected(Error(path_text(path) + ": not a regular file"));
        }
        const auto size = fs::file_size(path, ec);
        if (ec) {
            return std::unexpected(Error(path_text(path) + ": " + ec.message()));
        }
        total += size;
        if (total > CLIPBOARD_FILES_CAP) {
            return std::unexpected(Error("the files hold more than the 12 MiB a clipboard transfer may carry"));
        }
        auto content = read_whole_file(path);
        if (!content) {
            return std::unexpected(Error(path_text(path) + ": " + content.error().message()));
        }
        send.files.push_back(
            protocol::FileEntry{path.filename().string(), protocol::Bytes(content->begin(), content->end())});
    }
    return send;
}

std::expected<ClipboardChange, Error> next_clipboard_change(Client& client,
                                                            std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    for (;;) {
        std::optional<std::chrono::milliseconds> left;
        if (deadline) {
            left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left->count() <= 0) {
                return std::unexpected(Error("timed out waiting for a clipboard change"));
            }
        }
        auto next = client.connection().receive(left);
        // The receive's own time-out is ours.
        if (!next && deadline && next.error().message() == "timed out waiting for a message") {
            return std::unexpected(Error("timed out waiting for a clipboard change"));
        }
        if (!next) {
            return std::unexpected(next.error());
        }
        if (!*next) {
            return std::unexpected(Error("the server ended the connection"));
        }
        if (auto* text = std::get_if<protocol::ClipboardData>(&**next)) {
            return std::move(*text);
        }
        if (auto* files = std::get_if<protocol::FileTransferData>(&**next)) {
            return std::move(*files);
        }
        if (auto* end = std::get_if<protocol::SessionEnd>(&**next)) {
            return std::unexpected(Error("session ended: " + end->reason));
        }
    }
}

bool is_file_list_text(std::string_view text) {
    bool any = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = protocol::utf8::trim_white_space(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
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
            saved.refused.push_back(file.name);
            continue;
        }
        const fs::path path = dir / *name;
        const std::string_view content(reinterpret_cast<const char*>(file.data.data()), file.data.size());
        if (auto written = write_whole_file(path, content); !written) {
            return std::unexpected(Error(path_text(path) + ": " + written.error().message()));
        }
        saved.written.push_back(path);
    }
    return saved;
}

}  // namespace zephrane::client
