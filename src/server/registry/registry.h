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
#include "protocol/messages.h"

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

    // Parses a record file's content; nullopt when it is not a usable record.
    static std::optional<SessionRecord> from_kv(std::string_view text);
    // The record file's content: ten "key=value" lines in the fixed order.
    std::string to_kv() const;

    bool operator==(const SessionRecord&) const = default;
};

// True for "s" followed by exactly 12 lowercase hexadecimal digits.
bool is_valid_session_id(std::string_view id);

// XDG_RUNTIME_DIR when set and valid UTF-8, else /run/user/<real uid>.
std::filesystem::path runtime_dir();
// runtime_dir()/zephrane/sessions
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
// Loads one record; nullopt when the identifier is ill-formed, or the file is missing,
// unreadable, not UTF-8 or not a usable record.
std::optional<SessionRecord> read(std::string_view id);
// Deletes the record and then the log; errors are ignored.
void remove(std::string_view id);
// The compositor process exists (signal 0 succeeds or is refused for permission) and its
// socket `wayland_display` exists in the record's `runtime_dir`. Process ids 0 and 1 (and
// ids that are not positive as a pid_t) are never live.
bool is_live(const SessionRecord& record);
// Every live session, oldest first (stable for equal times). Dead records are removed with
// their logs; files that do not parse are left alone.
std::vector<SessionRecord> list_alive();
// Sends SIGTERM to the compositor's process group and process when the record is live, logs
// "Closed session <id> (compositor pid <pid>)" when a record was found, and removes the
// record and log in every case. Does not wait for the compositor to exit.
void close(std::string_view id);
// Deletes clipboard_files_dir(id) recursively; errors are ignored.
void clipboard_files_cleanup(std::string_view id);

}  // namespace zephrane::server::registry
