/*
 * Creates a fresh per-launch directory under the temporary directory and writes configuration
 * files into it. create_config_dir names the directory with config_dir_name from the program, this
 * process's id and eight bytes from random_id_bytes, then fixes its mode. write_config_file is
 * then called with the returned path for each file. Every error comes back as text naming the
 * program or the file, followed by the system's error text.
 */
#include "compositor/backend/config_dir.h"

#include "common/unique_fd.h"
#include "common/utf8.h"
#include "compositor/backend/child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace zephrane::compositor {
namespace {

// An unset TMPDIR and an empty TMPDIR both fall back to /tmp.
std::filesystem::path temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return (tmp != nullptr && *tmp != '\0') ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

// Creates (or truncates) the file with the content; errno on failure.
int write_file(const std::filesystem::path& path, const std::string& content) {
    // O_NOFOLLOW makes the open fail instead of following a symbolic link at the final name; the
    // 0666 mode is narrowed by the umask, which is why write_config_file sets the mode afterwards.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.valid()) {
        return errno;
    }
    std::size_t done = 0;
    // A single write may take fewer bytes than asked, so the loop continues from the offset
    // reached; an interrupted write is retried, and any other failure returns its errno.
    while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

// Each byte gives two lowercase hex digits, high nibble first: program "sway", pid 42 and bytes
// 0x0a followed by seven 0xff give "zephrane-sway-42-0affffffffffffff".
std::string config_dir_name(const std::string& program, uint32_t pid, const std::array<uint8_t, 8>& random) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = "zephrane-" + program + "-" + std::to_string(pid) + "-";
    for (const uint8_t b : random) {
        name += digits[b >> 4];
        name += digits[b & 0x0F];
    }
    return name;
}

std::array<uint8_t, 8> random_id_bytes(const char* source) {
    std::array<uint8_t, 8> bytes{};
    UniqueFd fd(::open(source, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return bytes;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file or a read failure other than EINTR stops filling, and the unread bytes keep
        // their initial zero.
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::expected<std::string, std::string> create_config_dir(const std::string& program) {
    const std::filesystem::path dir =
        temp_dir() / config_dir_name(program, static_cast<uint32_t>(::getpid()), random_id_bytes());
    // mkdir fails if the name already exists, so an existing directory is never taken over. The
    // 0777 request is narrowed by the umask, so chmod then sets 0755 explicitly.
    if (::mkdir(dir.c_str(), 0777) < 0) {
        return std::unexpected("mkdir " + program + " config: " + system_error_text(errno));
    }
    if (::chmod(dir.c_str(), 0755) < 0) {
        return std::unexpected("chmod " + program + " config dir: " + system_error_text(errno));
    }
    // The path is returned as text through utf8::to_lossy.
    return utf8::to_lossy(dir.native());
}

std::expected<void, std::string> write_config_file(const std::string& dir, const std::string& name,
                                                   const std::string& content) {
    const std::filesystem::path path = std::filesystem::path(dir) / name;
    if (const int error = write_file(path, content); error != 0) {
        return std::unexpected("write " + name + ": " + system_error_text(error));
    }
    // The explicit 0644 does not depend on the umask, so a compositor running as the isolation
    // user can read the file.
    if (::chmod(path.c_str(), 0644) < 0) {
        return std::unexpected("chmod " + name + ": " + system_error_text(errno));
    }
    return {};
}

}  // namespace zephrane::compositor
