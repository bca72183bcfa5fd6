#pragma once
// What zephrane-server does once its command line is parsed: a one-shot command, or
// logging and then serving (SSH subsystem or network listeners).
#include "server/cli/args.h"

#include <optional>

namespace zephrane::server {

// Runs --completions, else --list-sessions, else --close-session, without logging.
// Returns the exit status when one of them ran, nullopt when none was asked for.
std::optional<int> run_one_shot(const cli::Args& args);

// Starts logging and the run time and serves until the SSH-subsystem connection ends or a
// listener fails. Returns the exit status (errors are reported on standard error first).
int run_server(const cli::Args& args);

}  // namespace zephrane::server
