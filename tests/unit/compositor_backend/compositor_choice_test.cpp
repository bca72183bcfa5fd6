// The compositor each kind of session runs on, from what the machine has installed, and
// the bounded probes behind it.
#include "compositor/backend/compositor_choice.h"
#include "compositor/backend/programs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace zephrane::compositor {
namespace {

using P = CompositorProgram;
using Version = std::array<unsigned, 3>;

// The arguments fill InstalledCompositors in field order: cage present, cage version, labwc
// present, sway present.
InstalledCompositors machine(bool cage, std::optional<Version> cage_version, bool labwc, bool sway) {
    return {cage, cage_version, labwc, sway};
}

TEST(CompositorChoice, AutomaticChoiceFollowsWhatIsInstalled) {
    struct Case {
        const char* what;
        InstalledCompositors installed;
        P app;
        const char* app_reason;
        P desktop;
        const char* desktop_reason;
    };
    // For apps, cage 0.1.5 or newer is chosen, and otherwise sway if it is installed. Without sway
    // it falls back to cage, with both reasons joined by "and". For the desktop, labwc is chosen
    // if installed, else sway, else labwc anyway. In the "much newer cage" case, 0.2.0 passes
    // although its patch number is 0, so versions compare component by component.
    const Case cases[] = {
        {"Debian 12: old cage, sway, no labwc", machine(true, Version{0, 1, 4}, false, true), P::Sway,
         "cage 0.1.4 is older than 0.1.5 (no virtual keyboard or pointer)", P::Sway, "labwc is not installed"},
        {"new cage and labwc", machine(true, Version{0, 1, 5}, true, true), P::Cage, "cage 0.1.5 is installed",
         P::Labwc, "labwc is installed"},
        {"much newer cage", machine(true, Version{0, 2, 0}, true, false), P::Cage, "cage 0.2.0 is installed",
         P::Labwc, "labwc is installed"},
        {"cage without a version", machine(true, std::nullopt, false, true), P::Sway,
         "the version of cage is unknown", P::Sway, "labwc is not installed"},
        {"no cage", machine(false, std::nullopt, true, true), P::Sway, "cage is not installed", P::Labwc,
         "labwc is installed"},
        {"old cage, no sway", machine(true, Version{0, 1, 4}, false, false), P::Cage,
         "cage 0.1.4 is older than 0.1.5 (no virtual keyboard or pointer) and sway is not installed", P::Labwc,
         "neither labwc nor sway is installed"},
        {"nothing", machine(false, std::nullopt, false, false), P::Cage,
         "cage is not installed and sway is not installed", P::Labwc, "neither labwc nor sway is installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A nullopt forced choice asks for the automatic choice.
        const auto app = choose_app_compositor(std::nullopt, c.installed);
        EXPECT_EQ(app.program, c.app);
        EXPECT_EQ(app.reason, c.app_reason);
        const auto desktop = choose_desktop_compositor(std::nullopt, c.installed);
        EXPECT_EQ(desktop.program, c.desktop);
        EXPECT_EQ(desktop.reason, c.desktop_reason);
    }
}

TEST(CompositorChoice, ForcedChoiceWinsWhateverIsInstalled) {
    const auto nothing = machine(false, std::nullopt, false, false);
    // A forced program is used even when nothing is installed, and the reason names the
    // command-line option.
    const auto app = choose_app_compositor(P::Sway, nothing);
    EXPECT_EQ(app.program, P::Sway);
    EXPECT_EQ(app.reason, "forced by --app-compositor");
    const auto desktop = choose_desktop_compositor(P::Sway, machine(true, Version{0, 1, 5}, true, true));
    EXPECT_EQ(desktop.program, P::Sway);
    EXPECT_EQ(desktop.reason, "forced by --desktop-compositor");
    EXPECT_EQ(program_from_name("labwc"), P::Labwc);
    // "auto" maps to no program, which is the value that asks for the automatic choice.
    EXPECT_EQ(program_from_name("auto"), std::nullopt);
}

TEST(CompositorChoice, CageVersionLine) {
    // A version needs "Cage version " followed by three dot-separated numbers. A trailing newline
    // and multi-digit parts are accepted, while missing or non-numeric parts give nullopt.
    EXPECT_EQ(parse_cage_version("Cage version 0.1.4\n"), (Version{0, 1, 4}));
    EXPECT_EQ(parse_cage_version("Cage version 0.10.12"), (Version{0, 10, 12}));
    for (const char* bad : {"", "Cage version", "Cage version 0.1", "Cage version x.1.4", "usage: cage"}) {
        EXPECT_EQ(parse_cage_version(bad), std::nullopt) << bad;
    }
}

TEST(ProgramOutput, GivesOutputOfSuccessOnlyAndEndsAProgramThatHangs) {
    // stdout and stderr arrive together, here "out\nerr\n". Output is returned only when the
    // program succeeds, so "partial" is dropped when the status is 3.
    EXPECT_EQ(program_output("sh", {"-c", "echo out; echo err >&2"}), "out\nerr\n");
    EXPECT_EQ(program_output("sh", {"-c", "echo partial; exit 3"}), std::nullopt);
    EXPECT_EQ(program_output("/nonexistent/program", {}), std::nullopt);
    // A child that keeps the pipe open in the background is ended with its process group.
    EXPECT_EQ(program_output("sh", {"-c", "sleep 60 & sleep 60"}, std::chrono::milliseconds(300)), std::nullopt);
    // has_program answers for a program on PATH ("sh") and for a name that is nowhere on it.
    EXPECT_TRUE(has_program("sh"));
    EXPECT_FALSE(has_program("zephrane-no-such-program"));
}

}  // namespace
}  // namespace zephrane::compositor
