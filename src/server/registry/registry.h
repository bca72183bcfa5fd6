#pragma once
// The session registry: one small text file per live session under the user's runtime
// directory, shared without locks by the server and the one-shot commands. Writers replace
// whole files by renaming, so a reader sees either the old or the new complete record.
//
// Layout (R = runtime directory, B = R/zephrane/sessions):
//   B/<id>.session                  the record
//   B/<id>.tmp                      the record while it is being written
//   B/logs/<id>.log                 the compositor's log
//   R/zephrane/clipboard-files/<id> files a client sent to the session's clipboard
//
// Identifiers come from the network and the command line. Only well-formed identifiers
// ("s" + 12 lowercase hex digits) ever reach the file system: `read`, `remove`, `close`,
// `write` and `clipboard_files_cleanup` treat any other text as having no record.
#include "compositor/backend/session_processes.h"
#include "protocol/messages.h"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zephrane::server::registry {

struct SessionRecord {
    std::string session_id;
    uint32_t compositor_pid = 0;  // also the compositor's process-group id
    std::string wayland_display;  // socket name, e.g. "wayland-1"
    std::string mode;             // describe_mode text: "desktop" or "app: <command>"
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t created_at_unix = 0;
    bool audio = false;
    std::optional<std::string> owner;  // the authenticated creator; absent without auth
    std::string runtime_dir;           // the directory that holds the compositor's socket
    // When the compositor process started (see process_start_time), so that a later process
    // that got the same id is never taken for it. Absent in records of older servers.
    std::optional<uint64_t> compositor_start_time{};

    // Parses a record file's content; nullopt when it is not a usable record.
    static std::optional<SessionRecord> from_kv(std::string_view text);
    // The record file's content: ten "key=value" lines in the fixed order, then
    // "compositor_start_time=" when the start time is known.
    std::string to_kv() const;

    bool operator==(const SessionRecord&) const = default;
};

// True for "s" followed by exactly 12 lowercase hexadecimal digits.
bool is_valid_session_id(std::string_view id);

// own_runtime_dir()/zephrane/sessions
std::filesystem::path base_dir();
// Creates base_dir()/logs and every missing parent; an existing directory is fine.
std::expected<void, std::error_code> ensure_dir();

// Paths of one session. Callers pass identifiers from new_session_id() or ones that
// read() accepted; the functions that touch files check the identifier themselves.
std::filesystem::path record_path(std::string_view id);
std::filesystem::path log_path(std::string_view id);
std::filesystem::path clipboard_files_dir(std::string_view id);

// "desktop", or "app: " and the command alone (the arguments are left out).
std::string describe_mode(const protocol::SessionMode& mode);

// A fresh identifier from 6 bytes of /dev/urandom (bytes that cannot be read are zero).
std::string new_session_id();
// Seconds since the Unix epoch; 0 if the clock reads earlier.
uint64_t now_unix();

// Stores a record (write to <id>.tmp, then rename over <id>.session). An ill-formed
// session_id, or a value holding a line break, is refused with std::errc::invalid_argument.
std::expected<void, std::error_code> write(const SessionRecord& record);
// The largest record file that is read; records are a few hundred bytes.
inline constexpr std::size_t MAX_RECORD_SIZE = 64 * 1024;

// Loads one record; nullopt when the identifier is ill-formed, or the file is missing, not a
// regular file (a symbolic link, FIFO or device is never opened for reading), larger than
// MAX_RECORD_SIZE, unreadable, not UTF-8 or not a usable record.
std::optional<SessionRecord> read(std::string_view id);
// Deletes the record and then the log; errors are ignored.
void remove(std::string_view id);
// The compositor process exists (and is the recorded one: same start time, when recorded),
// `wayland_display` is a valid socket name (not empty, no '/', no "..") and that socket
// exists in the record's `runtime_dir`. Process ids 0 and 1 (and ids that are not positive
// as a pid_t) are never live.
bool is_live(const SessionRecord& record);
// The user the session's processes run as: the owner's uid, or without an owner this
// process's own; nothing when the owner is not a (non-root) system user.
std::optional<uid_t> session_uid(const SessionRecord& record);
// What end_session_processes needs to end the session's processes.
compositor::SessionProcesses session_processes(const SessionRecord& record);
// Every live session, oldest first (stable for equal times). Dead records are removed with
// their logs; files that do not parse are left alone.
std::vector<SessionRecord> list_alive();
// Ends the session's processes when a record is found (the compositor's process group when
// the recorded compositor still runs, and every program of the session found by its
// environment; see end_session_processes), logs "Closed session <id> (compositor pid
// <pid>)", and removes the record and log in every case. Does not wait for them to exit.
void close(std::string_view id);
// Deletes clipboard_files_dir(id) recursively; errors are ignored.
void clipboard_files_cleanup(std::string_view id);

}  // namespace zephrane::server::registry
