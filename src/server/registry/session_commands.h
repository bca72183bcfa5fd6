#pragma once
// The one-shot --list-sessions and --close-session commands: they work on the registry
// directly, so no server process has to be running.
#include "server/registry/registry.h"

#include <functional>
#include <iosfwd>
#include <span>
#include <string>

namespace zephrane::server::registry {

// "59s", "1m", "23h", "1d": the whole number of the largest unit that fits.
std::string format_age(uint64_t age_secs);

// The header line and one line per record, ages taken against `now`.
std::string format_session_table(std::span<const SessionRecord> records, uint64_t now);

// Prints the live sessions, or "No active sessions.".
void list_sessions(std::ostream& out);

// Closes each identifier in order, after `before_close` (when given) has released what else
// the session held. Returns the exit status: 0 when every identifier had a record, else 1
// (each missing one is reported on `err`).
int close_sessions(std::span<const std::string> ids, std::ostream& out, std::ostream& err,
                   const std::function<void(const SessionRecord&)>& before_close = {});

}  // namespace zephrane::server::registry
