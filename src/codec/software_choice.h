#pragma once
// Which software encoder a session gets when no hardware encoder opens, decided from what a
// short trial encode measured of each (see encoder_trial.h). Pure, so the rule can be checked
// with made-up measurements.
#include <optional>
#include <span>
#include <string>

#include "codec/encoder_backend.h"

namespace zephrane::codec {

// What a trial encode found out about one back end at one picture size.
struct TrialResult {
    EncoderBackend backend{};
    bool opened = false;
    std::string failure;       // why it did not open or encode, when it did not
    int frames_held = 0;       // pictures that went in before the first packet came out
    bool held_all = false;     // no packet came out during the trial: frames_held is a lower bound
    double ms_per_frame = 0;   // conversion and encode time of one picture
};

struct SoftwareChoice {
    std::optional<EncoderBackend> chosen;  // none when no trial opened
    std::string reasons;                   // why it was chosen and the others skipped, for the log
};

// A picture's wait in an encoder: its own encode time, plus one picture interval (or encode
// time, when that is longer) for every picture the encoder holds back.
double expected_delay_ms(const TrialResult& trial, double frame_budget_ms);

// The encoder holds no pictures and encodes one within the frame budget.
bool holds_nothing_and_keeps_up(const TrialResult& trial, double frame_budget_ms);

// The first trial (in the order given, the probe order) that holds nothing and keeps up; when
// none does, the one with the least expected delay (the earlier on a tie).
SoftwareChoice choose_software_encoder(std::span<const TrialResult> trials, double frame_budget_ms);

}  // namespace zephrane::codec
