#pragma once
// Runs an outside program to completion within a time limit: feeds it bytes on standard
// input, keeps at most a given number of bytes of its standard output, and kills its whole
// process group when the time runs out. Used for the short-lived clipboard programs, whose
// other end (a Wayland client serving an offer) may never answer.
#include "compositor/backend/child.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zephrane::server {

struct ProgramRun {
    int wait_status = 0;
    std::string output;          // at most the output limit
    bool output_over_limit = false;  // the program wrote more; it was stopped there

    // Exited normally with status 0.
    bool succeeded() const;
};

// Why a program gave no run.
struct ProgramFailure {
    enum class Kind { NotStarted, TimedOut };
    Kind kind = Kind::NotStarted;
    std::string text;
};

// Starts `spec` in a process group of its own with piped standard input (when `input` is
// given) and standard output (when `output_limit` is not zero; otherwise discarded). Output
// past the limit ends the run: the program is killed, and the run reports what it kept.
// No run when the program could not be started, or when it did not finish within `timeout`
// (it is then killed with its process group).
std::expected<ProgramRun, ProgramFailure> run_bounded(compositor::ChildSpec spec, std::optional<std::string_view> input,
                                                   std::size_t output_limit,
                                                   std::chrono::steady_clock::duration timeout);

}  // namespace zephrane::server
