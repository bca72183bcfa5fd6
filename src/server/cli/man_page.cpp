/*
 * Builds the zephrane-server(1) manual page as data and renders it with render_man_page. Name,
 * summary and version come from the program constants, and the OPTIONS section is generated from
 * option_table() in table order. The description and every other section are fixed text kept here.
 */
#include "server/cli/man_page.h"

#include "common/man_page.h"
#include "server/cli/option_table.h"

namespace zephrane::server::cli {

std::string server_man_page() {
    ManPage page;
    page.name = std::string(PROGRAM_NAME);
    page.summary = std::string(PROGRAM_DESCRIPTION);
    page.version = std::string(PROGRAM_VERSION);
    page.synopsis = "[OPTIONS]";
    page.description = {
        "zephrane-server starts a private headless Wayland compositor for every session (cage or sway for one "
        "application, labwc or sway for a desktop), captures and encodes its output and streams it to a client "
        "over TCP (optionally TLS), QUIC or an SSH subsystem. It plays the client's keyboard, pointer and text into "
        "the session, keeps the clipboards in step and streams the session's sound.",
        "Sessions outlive connections and the server itself: each one is recorded in a per-user registry under the "
        "runtime directory, where a later connection, --list-sessions or --close-session finds it again.",
        "Compositors refuse to run as root: run the server as a regular user or service account, or as root with "
        "--auth, in which case each session's compositor runs as the user who logged in.",
    };
    ManSection options;
    // Each entry lists the short spelling first when there is one, then the long spelling, the
    // same spellings the completion scripts use; value name, help and default are copied from the
    // table unchanged.
    for (const OptionSpec& spec : option_table()) {
        ManOption option;
        if (spec.short_name != '\0') {
            option.names.push_back(std::string("-") + spec.short_name);
        }
        option.names.push_back("--" + std::string(spec.long_name));
        option.value_name = std::string(spec.value_name);
        option.help = std::string(spec.help);
        option.default_value = std::string(spec.default_value);
        options.options.push_back(std::move(option));
    }
    // All options go into one ManSection pushed onto page.options.
    page.options.push_back(std::move(options));
    // These sections are fixed prose: a change to the environment variables, exit codes or files
    // used elsewhere must be made here by hand as well.
    page.sections = {
        {"ENVIRONMENT",
         {"XDG_RUNTIME_DIR: where the session registry, session logs and clipboard scratch files live "
          "(zephrane/sessions).",
          "XDG_CONFIG_HOME, HOME: the configuration directory holding the generated TLS certificate "
          "(zephrane/cert.pem, zephrane/key.pem).",
          "TMPDIR: where compositor configuration directories are written.",
          "SPDLOG_LEVEL: the log filter (trace, debug, info, warn, error, off; default info).",
          "NO_COLOR: when set and not empty, log lines carry no colour."}},
        {"EXIT STATUS",
         {"0 on success; 1 when start-up, a listener, the SSH-subsystem connection or a one-shot command fails; "
          "2 for a command-line error."}},
        {"FILES",
         {"/etc/pam.d/zephrane: the PAM service used with --auth (falling back to login).",
          "/usr/share/doc/zephrane: the operations guide, the protocol and example systemd units."}},
        {"SEE ALSO", {"zephrane-client(1), sshd_config(5), systemd.service(5)"}},
    };
    return render_man_page(page);
}

}  // namespace zephrane::server::cli
