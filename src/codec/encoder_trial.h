#pragma once
// A short timed trial encode of one back end at a session's picture size: does it open, how
// many pictures does it hold before the first packet comes out, and how long does one picture
// take. Bounded in pictures and in time; the result is kept per back end, size and tuning for
// the life of the process, so a size is tried once.
#include "codec/encoder_config.h"
#include "codec/software_choice.h"
#include "codec/tuning.h"

namespace zephrane::codec {

// Runs the trial now (no cache), with the back end's shipped tuning or the one given.
TrialResult run_encoder_trial(EncoderBackend backend, const EncoderConfig& config);
TrialResult run_encoder_trial(EncoderBackend backend, const EncoderConfig& config, Tuning tuning);

// The kept result for this back end and config, or a fresh trial (then kept).
TrialResult cached_encoder_trial(EncoderBackend backend, const EncoderConfig& config);

}  // namespace zephrane::codec
