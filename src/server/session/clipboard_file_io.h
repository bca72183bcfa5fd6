#pragma once
// The file side of clipboard file transfers: reading the files a remote text/uri-list
// names, and storing the files a client sent. Both run with the rights of whoever calls them
// (see user_rights.h) and log their warnings themselves.
#include "protocol/messages.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::server {

// File content per batch, in both directions: 12 MiB. A batch of exactly this size passes.
inline constexpr std::uint64_t FILE_BATCH_CAP = 12ull * 1024 * 1024;

// Reads the files in list order. Only regular files are read (devices, FIFOs and
// directories are skipped as unreadable, and opening never waits); each file's size is
// checked against what is left of the cap before it is read, and never more than that is
// read. Unreadable paths are skipped with a warning. Nothing (after the cap warning) when
// the batch is over the cap; otherwise the files read, named by the last path component
// ("file" when there is none).
std::optional<std::vector<protocol::FileEntry>> read_clipboard_files(const std::vector<std::filesystem::path>& paths);

// The name a remote file is sent under: the path's last component (invalid UTF-8
// replaced), or "file" when the path has none (such as "/").
std::string clipboard_file_name(const std::filesystem::path& path);

// Creates `dir` (with missing parents) and writes each file under its sanitized name,
// replacing an existing file. Refused names and failed writes are skipped with a warning.
// The paths written, in order; nothing (after its warning) when the directory cannot be
// created.
std::optional<std::vector<std::filesystem::path>> store_received_files(const std::filesystem::path& dir,
                                                        const std::vector<protocol::FileEntry>& files);

}  // namespace zephrane::server
