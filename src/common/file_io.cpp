/*
 * Reads and writes whole files through raw POSIX descriptors held in UniqueFd, turning errno into
 * std::error_code. Both readers share read_to_end, which calls read() in 16 KiB chunks, retries on
 * EINTR and stops at end of file or at a byte limit. read_regular_file first opens without
 * following links, then uses fstat to check that the file is regular and small enough. The writer
 * calls write() until every byte is out and reports a failing close.
 */
#include "common/file_io.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zephrane {
namespace {

std::unexpected<std::error_code> last_os_error() { return std::unexpected(std::error_code(errno, std::generic_category())); }

// Everything left to read from fd, refusing to go beyond max_size bytes.
std::expected<std::string, std::error_code> read_to_end(int fd, std::size_t max_size) {
    std::string text;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return last_os_error();
        }
        if (n == 0) {
            return text;
        }
        // The check uses the remaining room rather than text.size() + n, so the sum cannot
        // overflow. With max_size 10 and 8 bytes held, a read of 3 bytes fails with EFBIG.
        if (static_cast<size_t>(n) > max_size - text.size()) {
            return std::unexpected(std::make_error_code(std::errc::file_too_large));
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return last_os_error();
    }
    // The limit is the string's own max_size, so only what a std::string can hold bounds the read.
    return read_to_end(fd.get(), std::string().max_size());
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_size) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        return last_os_error();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return last_os_error();
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (static_cast<std::uintmax_t>(st.st_size) > max_size) {
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    // The size is checked again while reading: the file may grow meanwhile.
    return read_to_end(fd.get(), max_size);
}

std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& path, std::string_view text,
                                                      mode_t mode, bool force_mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    // fchmod acts on the opened descriptor, so the mode is set on the very file that will receive
    // the text.
    if (!fd.valid() || (force_mode && ::fchmod(fd.get(), mode) != 0)) {
        return last_os_error();
    }
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
        // An interrupted write is retried; a short write advances off and the loop writes the
        // rest.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return last_os_error();
        }
        off += static_cast<size_t>(n);
    }
    // The descriptor is closed explicitly so that an error close reports about deferred writes is
    // returned instead of being lost.
    if (::close(fd.release()) != 0) {
        return last_os_error();
    }
    return {};
}

}  // namespace zephrane
