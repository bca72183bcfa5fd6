#pragma once
// Whole-file reads and writes with the operating system's error codes.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zephrane {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// Reads a file that others may have planted: a symbolic link (ELOOP), anything but a
// regular file (EINVAL; a FIFO or device is never waited on) and a file of more than
// `max_size` bytes (EFBIG) are refused without reading them.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_size);

// Creates or truncates `path` (new files get `mode` less the umask) and writes all of `text`.
// With `force_mode`, an existing file is first given `mode` too, before any byte is written.
std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& path, std::string_view text,
                                                      mode_t mode = 0666, bool force_mode = false);

}  // namespace zephrane
