#pragma once
// The parsed command line of zephrane-server.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrane::server::cli {

inline constexpr std::string_view PROGRAM_NAME = "zephrane-server";
inline constexpr std::string_view PROGRAM_VERSION = "0.6.1";
inline constexpr std::string_view PROGRAM_DESCRIPTION = "Zephrane remote desktop server";

enum class Shell { Bash, Elvish, Fish, Powershell, Zsh };
inline constexpr std::array<Shell, 5> ALL_SHELLS = {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::Powershell,
                                                    Shell::Zsh};
// "bash", "elvish", "fish", "powershell", "zsh".
std::string_view shell_name(Shell shell);
std::optional<Shell> shell_from_name(std::string_view name);

struct Args {
    bool subsystem = false;
    uint16_t port = 7867;
    std::string bind = "127.0.0.1";
    bool tls = false;
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    bool auth = false;
    bool quic = false;
    std::optional<uint16_t> quic_port;
    // Which compositor runs application and desktop sessions: "auto" or a program name.
    std::string app_compositor = "auto";
    std::string desktop_compositor = "auto";
    std::optional<Shell> completions;
    bool list_sessions = false;
    // Every --close-session value split at commas, in command-line order.
    std::vector<std::string> close_session;

    // --tls-cert and --tls-key imply --tls.
    bool tls_in_force() const { return tls || tls_cert.has_value() || tls_key.has_value(); }
    // The QUIC listener shares the TCP port number unless told otherwise.
    uint16_t effective_quic_port() const { return quic_port.value_or(port); }
};

}  // namespace zephrane::server::cli
