/*
 * Formats registry records for the session listing and closes sessions by identifier. table_line
 * pads each column to a fixed minimum width, format_session_table uses it for the header and for
 * one row per record, and list_sessions feeds it the live records. close_sessions goes through the
 * identifiers one by one: it reads each record, runs the optional callback on it, then closes it,
 * and keeps a single exit status for the whole batch.
 */
#include "server/registry/session_commands.h"

#include <fmt/format.h>

#include <ostream>

namespace zephrane::server::registry {
namespace {

// Widths are minimums: a longer value pushes the rest of its line to the right.
std::string table_line(std::string_view id, std::string_view mode, std::string_view size, std::string_view age,
                       std::string_view pid, std::string_view audio) {
    return fmt::format("{:<16} {:<16} {:<11} {:>8} {:>10} {:>5}\n", id, mode, size, age, pid, audio);
}

}  // namespace

// Truncates rather than rounds. For example, 3599 s gives "59m" because 3599 / 60 = 59, and 86399
// s gives "23h".
std::string format_age(uint64_t age_secs) {
    if (age_secs < 60) {
        return fmt::format("{}s", age_secs);
    }
    if (age_secs < 3600) {
        return fmt::format("{}m", age_secs / 60);
    }
    if (age_secs < 86400) {
        return fmt::format("{}h", age_secs / 3600);
    }
    return fmt::format("{}d", age_secs / 86400);
}

std::string format_session_table(std::span<const SessionRecord> records, uint64_t now) {
    std::string out = table_line("SESSION ID", "MODE", "SIZE", "AGE", "PID", "AUDIO");
    for (const SessionRecord& r : records) {
        // A creation time later than `now` (clock skew) shows as age 0 instead of wrapping around
        // to a huge unsigned number.
        uint64_t age = now > r.created_at_unix ? now - r.created_at_unix : 0;
        out += table_line(r.session_id, r.mode, fmt::format("{}x{}", r.width, r.height), format_age(age),
                          fmt::format("{}", r.compositor_pid), r.audio ? "on" : "off");
    }
    return out;
}

void list_sessions(std::ostream& out) {
    auto records = list_alive();
    if (records.empty()) {
        out << "No active sessions.\n";
        return;
    }
    out << format_session_table(records, now_unix());
}

int close_sessions(std::span<const std::string> ids, std::ostream& out, std::ostream& err,
                   const std::function<void(const SessionRecord&)>& before_close) {
    int status = 0;
    for (const std::string& id : ids) {
        auto record = read(id);
        if (!record) {
            err << "Error: no such session '" << id << "'\n";
            status = 1;
            // A missing identifier does not stop the batch: later identifiers are still closed,
            // and the status stays 1.
            continue;
        }
        if (before_close) {
            // Runs while the record is still readable and before `close` removes it.
            before_close(*record);
        }
        close(id);
        // Flushed so that, on one terminal, the lines keep their order with the error lines.
        out << "Closed session " << id << '\n' << std::flush;
    }
    return status;
}

}  // namespace zephrane::server::registry
