#pragma once
// Which compositor runs each kind of session. cage (one application) and labwc (a desktop)
// are the first choices; sway stands in for either where they are missing, or where cage
// is too old to take remote input (cage 0.1.4, as packaged by Debian 12, also shows stale
// pictures when it scans a full-screen client out directly).
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zephrane::compositor {

enum class CompositorProgram { Cage, Labwc, Sway };

// "cage", "labwc", "sway".
std::string_view program_name(CompositorProgram program);

// The program of that name; nothing for "auto" or any other text.
std::optional<CompositorProgram> program_from_name(std::string_view name);

// What the server runs for application and for desktop sessions.
struct CompositorPrograms {
    CompositorProgram app = CompositorProgram::Cage;
    CompositorProgram desktop = CompositorProgram::Labwc;
    bool operator==(const CompositorPrograms&) const = default;
};

// What this machine has. cage_version is the version `cage -v` printed (absent when cage is
// missing or printed none).
struct InstalledCompositors {
    bool cage = false;
    std::optional<std::array<unsigned, 3>> cage_version;
    bool labwc = false;
    bool sway = false;
};

struct CompositorDecision {
    CompositorProgram program;
    std::string reason;  // why, for the start-up log
};

// The first cage with virtual keyboard and pointer.
inline constexpr std::array<unsigned, 3> CAGE_WITH_VIRTUAL_INPUT = {0, 1, 5};

// `forced` is the program named on the command line, or nothing for the automatic choice:
// cage when installed and at least 0.1.5, else sway when installed, else cage.
CompositorDecision choose_app_compositor(std::optional<CompositorProgram> forced, const InstalledCompositors& installed);
// labwc when installed, else sway when installed, else labwc.
CompositorDecision choose_desktop_compositor(std::optional<CompositorProgram> forced,
                                             const InstalledCompositors& installed);

// The version in a line such as "Cage version 0.1.4".
std::optional<std::array<unsigned, 3>> parse_cage_version(std::string_view text);

// Probes PATH for cage, labwc and sway, and asks cage for its version (bounded waits).
InstalledCompositors probe_installed_compositors();

}  // namespace zephrane::compositor
