/*
 * Holds the sixteen command-line option specifications in --help order and the helpers that
 * describe each one to the parser and the completion generators. Each entry ties names, help text,
 * an optional default and an optional set of allowed values to an OptionTarget, which is either a
 * pointer to an Args member or a built-in action. value_hint works out from that target's type
 * what a shell may offer, and cli11_names formats the names the parser registers. shell_name and
 * shell_from_name convert between Shell values and the strings that SHELL_NAMES also lists as the
 * choices of --completions.
 */
#include "server/cli/option_table.h"

#include <array>

namespace zephrane::server::cli {

namespace {

// These strings must equal what shell_name returns: the parser accepts a --completions value only
// when it is in this list, then converts it with shell_from_name, so a listed name that shell_name
// never produces would pass the check but be stored as no shell.
constexpr std::array<std::string_view, 5> SHELL_NAMES = {"bash", "elvish", "fish", "powershell", "zsh"};
constexpr std::array<std::string_view, 3> APP_COMPOSITORS = {"auto", "cage", "sway"};
constexpr std::array<std::string_view, 3> DESKTOP_COMPOSITORS = {"auto", "labwc", "sway"};

// The choice arrays above have static storage, so the spans in these entries stay valid for the
// whole program; an entry with an empty value_name is a flag.
const std::array<OptionSpec, 16> OPTIONS = {{
    {'\0', "subsystem", "",
     "Run as SSH subsystem (read/write protocol on stdin/stdout). Register in sshd_config: Subsystem zephrane "
     "/usr/bin/zephrane-server --subsystem",
     "", &Args::subsystem},
    {'p', "port", "PORT", "Listen on TCP port (default when not in subsystem mode)", "7867", &Args::port},
    {'b', "bind", "BIND", "Bind address for TCP mode", "127.0.0.1", &Args::bind},
    {'\0', "tls", "",
     "Enable TLS for TCP connections. Auto-generates a self-signed cert in ~/.config/zephrane/ if no "
     "--tls-cert/--tls-key is provided",
     "", &Args::tls},
    {'\0', "tls-cert", "TLS_CERT", "Path to TLS certificate PEM file (implies --tls)", "", &Args::tls_cert},
    {'\0', "tls-key", "TLS_KEY", "Path to TLS private key PEM file (implies --tls)", "", &Args::tls_key},
    {'\0', "auth", "",
     "Require PAM authentication before session creation. Uses the \"zephrane\" PAM service, falling back to "
     "\"login\"",
     "", &Args::auth},
    {'\0', "quic", "",
     "Also listen for QUIC (UDP) connections, alongside the TCP listener (Q1: QUIC as a drop-in byte transport, "
     "see docs/quic-transport.md). Purely additive \u2014 the TCP listener keeps running unchanged. QUIC always "
     "requires TLS 1.3, so this reuses --tls-cert/--tls-key (or auto-generates a self-signed cert, same as --tls) "
     "regardless of whether --tls itself was also passed for the TCP side",
     "", &Args::quic},
    {'\0', "quic-port", "QUIC_PORT",
     "UDP port for the QUIC listener. Defaults to the same number as --port \u2014 that's fine, they're different "
     "protocols/sockets",
     "", &Args::quic_port},
    {'\0', "app-compositor", "APP_COMPOSITOR",
     "Compositor for application sessions. auto picks cage when it is 0.1.5 or newer (the first with virtual "
     "keyboard and pointer), else sway when installed, else cage",
     "auto", &Args::app_compositor, APP_COMPOSITORS},
    {'\0', "desktop-compositor", "DESKTOP_COMPOSITOR",
     "Compositor for desktop sessions. auto picks labwc when installed, else sway when installed, else labwc",
     "auto", &Args::desktop_compositor, DESKTOP_COMPOSITORS},
    {'\0', "completions", "SHELL",
     "Generate shell completion script and exit. Usage: zephrane-server --completions bash > "
     "/etc/bash_completion.d/zephrane-server",
     "", &Args::completions, SHELL_NAMES},
    {'\0', "list-sessions", "",
     "List active sessions on this host (session id, mode, size, age, pid, audio) and exit. Reads the session "
     "registry directly \u2014 no server process needs to be listening for this to work",
     "", &Args::list_sessions},
    {'\0', "close-session", "ID",
     "Close (terminate) one or more sessions by id and exit. Repeatable (--close-session a --close-session b) or "
     "comma-separated (--close-session a,b). Exits non-zero if any given id doesn't correspond to a live session",
     "", &Args::close_session},
    {'h', "help", "", "Print help", "", BuiltIn::Help},
    {'V', "version", "", "Print version", "", BuiltIn::Version},
}};

// Merges lambdas into one visitor for std::visit; a non-template overload that matches the held
// type exactly is chosen over the generic auto one.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

std::span<const OptionSpec> option_table() { return OPTIONS; }

ValueHint OptionSpec::value_hint() const {
    // Flags and built-ins take no value and paths complete as files; every other target (ports,
    // strings, the shell, the repeatable id list) falls to the generic lambda, which gives Choice
    // when the entry lists choices, e.g. --completions, and AnyText otherwise, e.g. --port.
    return std::visit(Overloaded{
                          [](bool Args::*) { return ValueHint::None; },
                          [](BuiltIn) { return ValueHint::None; },
                          [](std::optional<std::filesystem::path> Args::*) { return ValueHint::FilePath; },
                          [this](auto) { return choices.empty() ? ValueHint::AnyText : ValueHint::Choice; },
                      },
                      target);
}

std::string OptionSpec::cli11_names() const {
    std::string names;
    // '\0' marks no short form, so "subsystem" gives just "--subsystem", while 'p' with "port"
    // gives "-p,--port", the comma-separated form CLI11 takes.
    if (short_name != '\0') {
        names = std::string("-") + short_name + ",";
    }
    return names + "--" + std::string(long_name);
}

std::string_view shell_name(Shell shell) {
    switch (shell) {
        case Shell::Bash: return "bash";
        case Shell::Elvish: return "elvish";
        case Shell::Fish: return "fish";
        case Shell::Powershell: return "powershell";
        case Shell::Zsh: return "zsh";
    }
    // Reached only for a value outside the five enumerators; the empty name matches no table
    // choice.
    return "";
}

std::optional<Shell> shell_from_name(std::string_view name) {
    // Compares against shell_name itself, so the two conversions agree; an unknown or differently
    // cased name gives nullopt.
    for (Shell shell : ALL_SHELLS) {
        if (shell_name(shell) == name) {
            return shell;
        }
    }
    return std::nullopt;
}

}  // namespace zephrane::server::cli
