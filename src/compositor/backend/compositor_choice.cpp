/*
 * Chooses the compositor program for application and desktop sessions. It probes PATH for cage,
 * labwc and sway and asks cage for its version. It then picks from those facts, or takes a program
 * forced on the command line, and records a reason for the start-up log.
 */
#include "compositor/backend/compositor_choice.h"

#include "compositor/backend/programs.h"

#include <fmt/format.h>

#include <charconv>

namespace zephrane::compositor {
namespace {

// Formats {0, 1, 5} as "0.1.5".
std::string version_text(const std::array<unsigned, 3>& v) { return fmt::format("{}.{}.{}", v[0], v[1], v[2]); }

CompositorDecision forced_choice(CompositorProgram program, std::string_view option) {
    // For example "forced by --app-compositor".
    return {program, fmt::format("forced by --{}", option)};
}

}  // namespace

std::string_view program_name(CompositorProgram program) {
    switch (program) {
        case CompositorProgram::Cage: return "cage";
        case CompositorProgram::Labwc: return "labwc";
        case CompositorProgram::Sway: return "sway";
    }
    // Returned only for a value outside the enum.
    return "";
}

std::optional<CompositorProgram> program_from_name(std::string_view name) {
    // Compares against each program's name, so "auto" and misspellings give nothing.
    for (const auto program : {CompositorProgram::Cage, CompositorProgram::Labwc, CompositorProgram::Sway}) {
        if (program_name(program) == name) {
            return program;
        }
    }
    return std::nullopt;
}

CompositorDecision choose_app_compositor(std::optional<CompositorProgram> forced, const InstalledCompositors& installed) {
    if (forced) {
        return forced_choice(*forced, "app-compositor");
    }
    std::string cage_state;
    if (!installed.cage) {
        cage_state = "cage is not installed";
    } else if (!installed.cage_version) {
        cage_state = "the version of cage is unknown";
    } else if (*installed.cage_version < CAGE_WITH_VIRTUAL_INPUT) {
        cage_state = fmt::format("cage {} is older than {} (no virtual keyboard or pointer)",
                                 version_text(*installed.cage_version), version_text(CAGE_WITH_VIRTUAL_INPUT));
    } else {
        return {CompositorProgram::Cage, fmt::format("cage {} is installed", version_text(*installed.cage_version))};
    }
    if (installed.sway) {
        return {CompositorProgram::Sway, cage_state};
    }
    // With no sway to fall back on, cage is kept even when old or missing, and the reason says
    // why.
    return {CompositorProgram::Cage, cage_state + " and sway is not installed"};
}

CompositorDecision choose_desktop_compositor(std::optional<CompositorProgram> forced,
                                             const InstalledCompositors& installed) {
    if (forced) {
        return forced_choice(*forced, "desktop-compositor");
    }
    if (installed.labwc) {
        return {CompositorProgram::Labwc, "labwc is installed"};
    }
    if (installed.sway) {
        return {CompositorProgram::Sway, "labwc is not installed"};
    }
    // labwc is named even though it is missing, so the failure later names the first choice.
    return {CompositorProgram::Labwc, "neither labwc nor sway is installed"};
}

std::optional<std::array<unsigned, 3>> parse_cage_version(std::string_view text) {
    constexpr std::string_view marker = "version ";
    const auto at = text.find(marker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const char* p = text.data() + at + marker.size();
    const char* end = text.data() + text.size();
    std::array<unsigned, 3> version{};
    for (std::size_t i = 0; i < version.size(); ++i) {
        // from_chars accepts digits only, so a sign or letter fails the parse. "Cage version
        // 0.1.4" gives {0, 1, 4}, text after the third number is ignored, and "version 0.1" gives
        // nothing.
        auto [next, ec] = std::from_chars(p, end, version[i]);
        if (ec != std::errc()) {
            return std::nullopt;
        }
        p = next;
        if (i + 1 < version.size()) {
            if (p == end || *p != '.') {
                return std::nullopt;
            }
            ++p;
        }
    }
    return version;
}

InstalledCompositors probe_installed_compositors() {
    InstalledCompositors installed;
    installed.cage = has_program("cage");
    installed.labwc = has_program("labwc");
    installed.sway = has_program("sway");
    if (installed.cage) {
        // The version is asked for only when cage was found, and a failed run leaves it unknown.
        if (auto output = program_output("cage", {"-v"})) {
            installed.cage_version = parse_cage_version(*output);
        }
    }
    return installed;
}

}  // namespace zephrane::compositor
