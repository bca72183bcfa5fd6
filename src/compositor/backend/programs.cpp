#include "compositor/backend/programs.h"

#include "compositor/backend/child.h"

#include <sys/wait.h>

namespace zephrane::compositor {

bool has_program(const std::string& name) {
    ChildSpec spec = ChildSpec::inheriting_environment("which");
    spec.args = {name};
    auto child = spawn(std::move(spec));
    if (!child) {
        return false;
    }
    const int status = child->wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string detect_desktop_shell() {
    std::string terminal = "xterm";
    for (const char* candidate : {"konsole", "foot", "alacritty", "xfce4-terminal"}) {
        if (has_program(candidate)) {
            terminal = candidate;
            break;
        }
    }
    if (has_program("plasmashell") && has_program("dbus-run-session")) {
        return "dbus-run-session sh -c 'plasmashell & exec " + terminal + "'";
    }
    return terminal;
}

}  // namespace zephrane::compositor
