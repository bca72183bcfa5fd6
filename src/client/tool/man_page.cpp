/*
 * Builds a ManPage from the same CLI11 description that main parses and hands it to
 * render_man_page. Top-level options go into an untitled section. Each subcommand, nested ones
 * included, gets a section named by its command path. The create and attach actions go into a
 * final section built from ACTIONS_HELP. Options with no group are left out.
 */
#include "client/tool/man_page.h"

#include "client/tool/action_chain.h"
#include "common/man_page.h"

namespace zephrane::client {
namespace {

std::vector<ManOption> options_of(const CLI::App& app) {
    std::vector<ManOption> out;
    for (const CLI::Option* option : app.get_options()) {
        // An option with an empty group stays out of --help, so the man page leaves it out too.
        if (option->get_group().empty()) {
            continue;  // hidden
        }
        ManOption man;
        // A positional without flag names is listed under its own name, such as ID for close.
        if (option->get_positional() && option->get_lnames().empty() && option->get_snames().empty()) {
            man.names.push_back(option->get_name());
        } else {
            for (const std::string& name : option->get_snames()) {
                man.names.push_back("-" + name);
            }
            for (const std::string& name : option->get_lnames()) {
                man.names.push_back("--" + name);
            }
        }
        // Flags have a type size of 0 and get no value name; options that take values show their
        // type name.
        if (option->get_type_size() != 0) {
            man.value_name = option->get_type_name();
        }
        man.help = option->get_description();
        man.default_value = option->get_default_str();
        out.push_back(std::move(man));
    }
    return out;
}

// One subsection per command, depth first: "create", "create screenshot", ...
void add_commands(const CLI::App& app, const std::string& prefix, std::vector<ManSection>& sections) {
    // The predicate accepts every subcommand, so all of them are listed.
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        // Headings chain the path: a subcommand x of create is headed "create x", and its own
        // subcommands extend that prefix.
        const std::string heading = prefix.empty() ? command->get_name() : prefix + " " + command->get_name();
        sections.push_back(ManSection{heading, command->get_description(), options_of(*command)});
        add_commands(*command, heading, sections);
    }
}

}  // namespace

std::string client_man_page(const CLI::App& app, const std::string& version) {
    ManPage page;
    page.name = app.get_name();
    page.summary = "Zephrane remote desktop client";
    page.version = version;
    page.synopsis = "[OPTIONS] COMMAND [COMMAND OPTIONS] [ACTION [ACTION OPTIONS]]...";
    page.description = {
        app.get_description() + ".",
        "The options before the command choose the server and how to log in; create and attach are followed by "
        "actions that run one after the other on the session. Each command and action is described below with its "
        "own options.",
    };
    page.options.push_back(ManSection{"", "", options_of(app)});
    add_commands(app, "", page.options);
    ManSection actions{"create and attach actions", ACTIONS_INTRO, {}};
    for (const auto& action : ACTIONS_HELP) {
        // Each action's usage becomes the entry's only name, with no value name or default.
        actions.options.push_back(ManOption{{action.usage}, "", action.text, ""});
    }
    page.options.push_back(std::move(actions));
    page.sections = {
        {"EXIT STATUS", {"0 on success, 1 when the server or a session fails the request, 2 for a usage error."}},
        {"ENVIRONMENT", {"ZEPHRANE_PASSWORD: the password for --user, unless --password-env names another variable."}},
        {"SEE ALSO", {"zephrane-server(1)"}},
    };
    return render_man_page(page);
}

}  // namespace zephrane::client
