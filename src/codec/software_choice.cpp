/*
 * Picks a software back end from trial measurements in two passes. The first pass takes the
 * earliest trial that holds nothing and keeps up. Failing that, the second takes the opened trial
 * with the least expected delay. It then builds the log text: the chosen trial's facts first, then
 * every other trial's facts after "skipped".
 */
#include "codec/software_choice.h"

#include <fmt/format.h>

namespace zephrane::codec {
namespace {

std::string facts(const TrialResult& trial, double frame_budget_ms) {
    if (!trial.opened) return fmt::format("{}: {}", to_string(trial.backend), trial.failure);
    // held_all makes frames_held only a lower bound, hence "or more".
    std::string held = trial.frames_held == 0 ? "holds no frames"
                       : trial.held_all       ? fmt::format("holds {} frames or more", trial.frames_held)
                                              : fmt::format("holds {} frames", trial.frames_held);
    std::string pace = trial.ms_per_frame <= frame_budget_ms
                           ? fmt::format("{:.1f} ms a frame", trial.ms_per_frame)
                           : fmt::format("{:.1f} ms a frame, over the {:.1f} ms a frame allows",
                                         trial.ms_per_frame, frame_budget_ms);
    return fmt::format("{}: {}, {}", to_string(trial.backend), held, pace);
}

}  // namespace

double expected_delay_ms(const TrialResult& trial, double frame_budget_ms) {
    // Budget 16.7 ms, 10 ms a frame, 2 held: 10 + 2 * 16.7 = 43.4 ms. At 20 ms a frame the
    // interval becomes 20: 20 + 2 * 20 = 60 ms.
    const double interval = std::max(frame_budget_ms, trial.ms_per_frame);
    return trial.ms_per_frame + trial.frames_held * interval;
}

bool holds_nothing_and_keeps_up(const TrialResult& trial, double frame_budget_ms) {
    // held_all is tested apart from the count, so a trial that released no packet never passes.
    return trial.opened && trial.frames_held == 0 && !trial.held_all && trial.ms_per_frame <= frame_budget_ms;
}

SoftwareChoice choose_software_encoder(std::span<const TrialResult> trials, double frame_budget_ms) {
    const TrialResult* chosen = nullptr;
    for (const TrialResult& trial : trials) {
        if (holds_nothing_and_keeps_up(trial, frame_budget_ms)) {
            chosen = &trial;
            break;
        }
    }
    if (chosen == nullptr) {
        for (const TrialResult& trial : trials) {
            // Strict < keeps the earlier trial on a tie; trials that did not open are never
            // picked.
            if (trial.opened && (chosen == nullptr || expected_delay_ms(trial, frame_budget_ms) <
                                                          expected_delay_ms(*chosen, frame_budget_ms))) {
                chosen = &trial;
            }
        }
    }
    SoftwareChoice choice;
    // Reached when no trial opened, an empty list included; chosen stays empty.
    if (chosen == nullptr) {
        choice.reasons = "none opened";
        return choice;
    }
    choice.chosen = chosen->backend;
    choice.reasons = facts(*chosen, frame_budget_ms);
    std::string skipped;
    for (const TrialResult& trial : trials) {
        // Compared by address, so only the chosen entry is left out, even when another trial has
        // the same values.
        if (&trial == chosen) continue;
        skipped += (skipped.empty() ? "" : "; ") + facts(trial, frame_budget_ms);
    }
    if (!skipped.empty()) choice.reasons += "; skipped " + skipped;
    return choice;
}

}  // namespace zephrane::codec
