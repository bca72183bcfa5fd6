#pragma once
// The clipboard of a session from the client side: putting text and files on the remote
// clipboard, and taking the next change the server reports.
#include "client/client.h"
#include "common/error.h"
#include "protocol/messages.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zephrane::client {

// The server's file batch cap, in both directions.
inline constexpr std::uint64_t CLIPBOARD_FILES_CAP = 12ull * 1024 * 1024;

// A FileTransferSend with each file's content, named by its last path component. Only
// regular files are read; a batch over the cap is refused (the server would drop it).
std::expected<protocol::FileTransferSend, Error> files_to_send(const std::vector<std::filesystem::path>& paths);

// What the server reported: remote text, or remote files.
using ClipboardChange = std::variant<protocol::ClipboardData, protocol::FileTransferData>;

// The next ClipboardData or FileTransferData, passing over any other message (video frames
// included). The end of the session is an error naming it.
std::expected<ClipboardChange, Error> next_clipboard_change(Client& client,
                                                            std::optional<std::chrono::milliseconds> timeout);

// Whether remote text is a file list (every line a file:// URI or a comment). A copy of
// files in the session usually offers its list as text too: the client then receives the
// list's text first and the files right after it.
bool is_file_list_text(std::string_view text);

struct SavedFiles {
    std::vector<std::filesystem::path> written;
    std::vector<std::string> refused;  // names that could not be used (a "/", "..", ...)
};

// Writes each received file into `dir` (created if missing) under its name, replacing a
// file of that name. Names that would leave the directory are refused, not written.
std::expected<SavedFiles, Error> save_received_files(const protocol::FileTransferPayload& files,
                                                     const std::filesystem::path& dir);

}  // namespace zephrane::client
