#include "compositor/backend/labwc.h"

#include "common/log.h"
#include "common/unique_fd.h"
#include "compositor/backend/launch_common.h"
#include "compositor/backend/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zephrane::compositor::labwc {
namespace {

std::filesystem::path temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return (tmp != nullptr && *tmp != '\0') ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

// Creates the configuration directory with its rc.xml; the directory's path on success.
std::expected<std::string, std::string> write_config_dir(uint32_t width, uint32_t height) {
    const std::filesystem::path dir =
        temp_dir() / config_dir_name(static_cast<uint32_t>(::getpid()), random_id_bytes());
    if (::mkdir(dir.c_str(), 0777) < 0) {
        return std::unexpected("mkdir labwc config: " + system_error_text(errno));
    }
    if (::chmod(dir.c_str(), 0755) < 0) {
        return std::unexpected("chmod labwc config dir: " + system_error_text(errno));
    }
    const std::filesystem::path rc = dir / "rc.xml";
    {
        UniqueFd fd(::open(rc.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd.valid()) {
            return std::unexpected("write rc.xml: " + system_error_text(errno));
        }
        const std::string content = rc_xml(width, height);
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected("write rc.xml: " + system_error_text(errno));
            }
            done += static_cast<std::size_t>(n);
        }
    }
    if (::chmod(rc.c_str(), 0644) < 0) {
        return std::unexpected("chmod rc.xml: " + system_error_text(errno));
    }
    return lossy_utf8(dir.native());
}

}  // namespace

std::string rc_xml(uint32_t width, uint32_t height) {
    return "<?xml version=\"1.0\"?>\n"
           "<labwc_config>\n"
           "  <core>\n"
           "    <decoration>client</decoration>\n"
           "  </core>\n"
           "  <output>\n"
           "    <name>HEADLESS-1</name>\n"
           "    <mode><width>" +
           std::to_string(width) + "</width><height>" + std::to_string(height) +
           "</height><refresh>60</refresh></mode>\n"
           "  </output>\n"
           "  <keyboard>\n"
           "    <keybind key=\"A-F4\"><action name=\"Close\"/></keybind>\n"
           "    <keybind key=\"A-Tab\"><action name=\"NextWindow\"/></keybind>\n"
           "    <keybind key=\"W-d\"><action name=\"ShowDesktop\"/></keybind>\n"
           "    <keybind key=\"W-Return\"><action name=\"Execute\" command=\"konsole\"/></keybind>\n"
           "  </keyboard>\n"
           "</labwc_config>\n";
}

std::string startup_command(const std::string& shell_command) {
    std::string quoted;
    for (const char c : socket_wrapper_cmd(shell_command)) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return "sh -c '" + quoted + "'";
}

std::string config_dir_name(uint32_t pid, const std::array<uint8_t, 8>& random) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = "zephrane-labwc-" + std::to_string(pid) + "-";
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
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::vector<std::string> labwc_arguments(const std::string& config_dir, const std::string& shell_command) {
    return {"-C", config_dir, "-S", startup_command(shell_command)};
}

std::expected<LaunchResult, std::string> launch_detached(uint32_t width, uint32_t height,
                                                         const std::string& shell_command,
                                                         const std::string& log_path,
                                                         const std::optional<std::string>& isolation_user,
                                                         const std::vector<std::string>& extra_env) {
    auto log = logger("zephrane_compositor::backend::labwc");
    log->info("Launching detached labwc: {} ({}x{})", shell_command, width, height);
    auto user = resolve_isolation_user(isolation_user);
    if (!user) {
        return std::unexpected(user.error());
    }
    auto config_dir = write_config_dir(width, height);
    if (!config_dir) {
        return std::unexpected(config_dir.error());
    }
    auto prepared = detached_compositor_command("labwc", width, height, log_path, user->has_value() ? &**user : nullptr);
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    prepared->child.args = labwc_arguments(*config_dir, shell_command);
    return start_and_find_socket("labwc", std::move(*prepared), extra_env, log_path, log);
}

}  // namespace zephrane::compositor::labwc
