#include "common/file_io.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zephrane {
namespace {

std::unexpected<std::error_code> last_os_error() { return std::unexpected(std::error_code(errno, std::generic_category())); }

}  // namespace

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return last_os_error();
    }
    std::string text;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return last_os_error();
        }
        if (n == 0) {
            return text;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& path, std::string_view text,
                                                      mode_t mode, bool force_mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid() || (force_mode && ::fchmod(fd.get(), mode) != 0)) {
        return last_os_error();
    }
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return last_os_error();
        }
        off += static_cast<size_t>(n);
    }
    if (::close(fd.release()) != 0) {
        return last_os_error();
    }
    return {};
}

}  // namespace zephrane
