/*
 * Reads the local files that a clipboard uri-list names into entries for the client under one
 * shared byte cap, and writes the files a client sent into a directory. read_clipboard_files walks
 * the paths and passes read_bounded whatever room is left under FILE_BATCH_CAP. read_bounded opens
 * without blocking, refuses anything but a regular file, and reports `over` before reading a
 * single byte. A file too large for the remaining room rejects the whole batch, while an
 * unreadable file is only skipped. store_received_files creates the directory first, then writes
 * each entry under the name protocol::sanitize_filename accepts.
 */
#include "server/session/clipboard_file_io.h"

#include "common/debug_text.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/log_text.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "protocol/clipboard_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace zephrane::server {
namespace {

namespace fs = std::filesystem;

auto transport_log() { return logger("zephrane_server::transport"); }

std::string error_text(int error) { return std::system_category().message(error); }

// A file's content, when it holds at most `room` bytes; the error text for a path that
// cannot be read; `over` set (and nothing read) when it holds more.
std::expected<protocol::Bytes, std::string> read_bounded(const fs::path& path, std::uint64_t room, bool& over) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        return std::unexpected(error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(error_text(errno));
    }
    // A FIFO, socket or device opens fine with O_NONBLOCK, so the file type is checked here,
    // before any read.
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(std::string(S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file"));
    }
    // `room` is the cap minus what earlier files took, and only a strictly larger size is over.
    // For example, with 10 MiB already read, room is 2 MiB: a 2 MiB file is read, and 2 MiB plus
    // one byte sets `over`.
    if (static_cast<std::uint64_t>(st.st_size) > room) {
        over = true;
        // This empty value is not content. Callers test `over` before anything else.
        return protocol::Bytes();
    }
    // The file as large as it was when checked: bytes it gains meanwhile are not read.
    protocol::Bytes content(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
        // An interrupted read is retried without advancing `got`.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(error_text(errno));
        }
        // The file shrank since fstat. The resize below trims the buffer to the bytes actually
        // read.
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    return content;
}

}  // namespace

std::string clipboard_file_name(const fs::path& path) {
    // filename() is empty for a path that ends in a separator or for a root path, hence the
    // fallback.
    std::string name = utf8::to_lossy(path.filename().native());
    return name.empty() ? "file" : name;
}

std::optional<std::vector<protocol::FileEntry>> read_clipboard_files(const std::vector<fs::path>& paths) {
    std::vector<protocol::FileEntry> files;
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        bool over = false;
        // The subtraction cannot wrap, because `total` only grows by files that fitted into the
        // room left.
        auto content = read_bounded(path, FILE_BATCH_CAP - total, over);
        // An oversized file comes back as a value, not an error, so `over` must be tested before
        // `content`.
        if (over) {
            transport_log()->warn(
                "clipboard file transfer: total size of {} file(s) exceeds the {} MiB cap, rejecting the whole batch",
                paths.size(), FILE_BATCH_CAP / (1024 * 1024));
            return std::nullopt;
        }
        if (!content) {
            transport_log()->warn("clipboard file transfer: skipping unreadable {}: {}",
                                  printable(utf8::to_lossy(path.native())), content.error());
            continue;
        }
        // Skipped files add nothing to the running total.
        total += content->size();
        files.push_back(protocol::FileEntry{clipboard_file_name(path), std::move(*content)});
    }
    return files;
}

std::optional<std::vector<fs::path>> store_received_files(const fs::path& dir, const std::vector<protocol::FileEntry>& files) {
    auto log = transport_log();
    std::error_code ec;
    // An existing directory is not an error, and the error_code overload throws nothing.
    fs::create_directories(dir, ec);
    if (ec) {
        log->warn("clipboard file transfer: failed to create scratch dir {}: {}", printable(dir.string()),
                  ec.message());
        return std::nullopt;
    }
    std::vector<fs::path> written;
    for (const auto& file : files) {
        // Refused names are skipped, not renamed. Two entries that sanitize to the same name are
        // both written to one path, and that path appears twice in the result.
        auto name = protocol::sanitize_filename(file.name);
        if (!name) {
            log->warn("clipboard file transfer: rejecting unsafe filename {}", debug_quoted(file.name));
            continue;
        }
        const fs::path path = dir / *name;
        const std::string_view content(reinterpret_cast<const char*>(file.data.data()), file.data.size());
        if (auto stored = write_whole_file(path, content); !stored) {
            log->warn("clipboard file transfer: failed to write {}: {}", printable(path.string()),
                      stored.error().message());
            continue;
        }
        written.push_back(path);
    }
    // This is empty when every file was skipped, which is distinct from nullopt for a directory
    // that could not be created.
    return written;
}

}  // namespace zephrane::server
