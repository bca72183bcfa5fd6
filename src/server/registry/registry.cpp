/*
 * Implements the session registry: the key=value record text, the paths of one session, and
 * reading, writing, listing and closing records. write checks a record and replaces the file
 * through a temporary in the same directory; read and list_alive load files of bounded size,
 * require UTF-8 and parse them with from_kv. is_live ties a record to a running compositor and its
 * socket, and list_alive and close use it to decide what to delete or end. Every function here
 * that touches the files of a given id first checks is_valid_session_id.
 */
#include "server/registry/registry.h"

#include "common/file_io.h"
#include "common/log.h"
#include "common/process_info.h"
#include "common/runtime_dir.h"
#include "common/socket_name.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "compositor/backend/target_user.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <sstream>

namespace zephrane::server::registry {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view RECORD_EXTENSION = ".session";

// Decimal digits with an optional leading "+"; no sign, space or overflow allowed.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
    // A single leading '+' is skipped, so "+5" reads as 5, while "+" alone and "++5" are refused.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    T value = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') {
            return std::nullopt;
        }
        auto digit = static_cast<T>(ch - '0');
        // Refuses a step whose value * 10 + digit would pass the maximum: for uint32_t,
        // "4294967296" reaches value 429496729 with digit 6, and (4294967295 - 6) / 10 = 428496728
        // is smaller, so it is nullopt.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

}  // namespace

std::optional<SessionRecord> SessionRecord::from_kv(std::string_view text) {
    std::optional<std::string> session_id, wayland_display, mode, owner, runtime_dir_text;
    std::optional<std::string_view> pid_text, width_text, height_text, created_text, start_text;
    bool audio = false;

    // Unknown keys and lines without '=' are ignored, and a key seen twice keeps its last value,
    // which is why write refuses values that hold line breaks.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        // A '\r' is removed only from lines that ended in '\n', so CRLF files parse, while a final
        // unterminated line keeps a trailing '\r'.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        if (key == "session_id") {
            session_id = std::string(value);
        } else if (key == "compositor_pid") {
            pid_text = value;
        } else if (key == "wayland_display") {
            wayland_display = std::string(value);
        } else if (key == "mode") {
            mode = std::string(value);
        } else if (key == "width") {
            width_text = value;
        } else if (key == "height") {
            height_text = value;
        } else if (key == "created_at_unix") {
            created_text = value;
        } else if (key == "audio") {
            // Only the exact text "true" enables audio; any other text, or a missing key, gives
            // false.
            audio = value == "true";
        } else if (key == "owner") {
            // An empty owner means none, which matches to_kv writing "owner=" with nothing for an
            // absent owner.
            owner = value.empty() ? std::nullopt : std::optional<std::string>(value);
        } else if (key == "runtime_dir") {
            runtime_dir_text = std::string(value);
        } else if (key == "compositor_start_time") {
            start_text = value;
        }
    }

    // These six keys are required; mode, audio, owner, runtime_dir and the start time may be
    // missing.
    if (!session_id || !wayland_display || !pid_text || !width_text || !height_text || !created_text) {
        return std::nullopt;
    }
    auto pid = parse_unsigned<uint32_t>(*pid_text);
    auto width = parse_unsigned<uint32_t>(*width_text);
    auto height = parse_unsigned<uint32_t>(*height_text);
    auto created = parse_unsigned<uint64_t>(*created_text);
    if (!pid || !width || !height || !created) {
        return std::nullopt;
    }
    std::optional<uint64_t> start_time;
    // A start time that is present but not a number rejects the whole record instead of dropping
    // the guard against a reused pid.
    if (start_text) {
        start_time = parse_unsigned<uint64_t>(*start_text);
        if (!start_time) {
            return std::nullopt;
        }
    }

    SessionRecord record;
    record.session_id = std::move(*session_id);
    record.compositor_pid = *pid;
    record.wayland_display = std::move(*wayland_display);
    record.mode = mode.value_or("");
    record.width = *width;
    record.height = *height;
    record.created_at_unix = *created;
    record.audio = audio;
    record.owner = std::move(owner);
    // A missing or empty runtime_dir falls back to this process's runtime directory.
    record.runtime_dir = (runtime_dir_text && !runtime_dir_text->empty()) ? std::move(*runtime_dir_text)
                                                                         : own_runtime_dir();
    record.compositor_start_time = start_time;
    return record;
}

std::string SessionRecord::to_kv() const {
    std::ostringstream out;
    out << "session_id=" << session_id << '\n'
        << "compositor_pid=" << compositor_pid << '\n'
        << "wayland_display=" << wayland_display << '\n'
        << "mode=" << mode << '\n'
        << "width=" << width << '\n'
        << "height=" << height << '\n'
        << "created_at_unix=" << created_at_unix << '\n'
        << "audio=" << (audio ? "true" : "false") << '\n'
        << "owner=" << owner.value_or("") << '\n'
        << "runtime_dir=" << runtime_dir << '\n';
    if (compositor_start_time) {
        out << "compositor_start_time=" << *compositor_start_time << '\n';
    }
    return out.str();
}

// Matches new_session_id's output exactly, so uppercase hex, '/', '.' or any other character keeps
// the text out of file paths.
bool is_valid_session_id(std::string_view id) {
    return id.size() == 13 && id[0] == 's' &&
           std::all_of(id.begin() + 1, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path base_dir() { return fs::path(own_runtime_dir()) / "zephrane" / "sessions"; }

std::expected<void, std::error_code> ensure_dir() {
    std::error_code ec;
    // Creating the logs subdirectory creates base_dir() and its parents on the way.
    fs::create_directories(base_dir() / "logs", ec);
    if (ec) {
        return std::unexpected(ec);
    }
    return {};
}

fs::path record_path(std::string_view id) { return base_dir() / (std::string(id) + std::string(RECORD_EXTENSION)); }

fs::path log_path(std::string_view id) { return base_dir() / "logs" / (std::string(id) + ".log"); }

fs::path clipboard_files_dir(std::string_view id) {
    return fs::path(own_runtime_dir()) / "zephrane" / "clipboard-files" / id;
}

std::string describe_mode(const protocol::SessionMode& mode) {
    if (const auto* app = mode.as_app()) {
        return "app: " + app->command;
    }
    return "desktop";
}

std::string new_session_id() {
    // Zero-initialised so that a failed open or a short read leaves zeros rather than
    // indeterminate bytes.
    unsigned char bytes[6] = {};
    UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (fd.valid()) {
        size_t got = 0;
        // Reads until all 6 bytes have arrived, retrying on EINTR and stopping at end of file or
        // at any other error.
        while (got < sizeof bytes) {
            ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id = "s";
    // Each byte gives two hex digits, high nibble first: 0xa3 becomes "a3", so 6 bytes make the 12
    // digits that is_valid_session_id requires.
    for (unsigned char b : bytes) {
        id += HEX[b >> 4];
        id += HEX[b & 0x0F];
    }
    return id;
}

uint64_t now_unix() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::expected<void, std::error_code> write(const SessionRecord& record) {
    // A line break inside a value would add lines of its own choosing to the record (a later
    // "compositor_pid=" line wins over the real one).
    auto breaks_lines = [](std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; };
    // The id is checked because it becomes a file name; only the free-text fields are checked for
    // breaks, since the numbers and audio are written as digits or true/false.
    if (!is_valid_session_id(record.session_id) || breaks_lines(record.wayland_display) || breaks_lines(record.mode) ||
        breaks_lines(record.owner.value_or("")) || breaks_lines(record.runtime_dir)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (auto ok = ensure_dir(); !ok) {
        return ok;
    }
    // The temporary sits in the record's own directory, so the rename replaces the record in one
    // step; list_alive skips it because its extension is not ".session".
    fs::path tmp = base_dir() / (record.session_id + ".tmp");
    if (auto written = write_whole_file(tmp, record.to_kv()); !written) {
        std::error_code ignored;
        // A partly written temporary is deleted so it is not left beside the records.
        fs::remove(tmp, ignored);
        return std::unexpected(written.error());
    }
    std::error_code ec;
    // rename replaces an existing record file, which is how a record is updated in place.
    fs::rename(tmp, record_path(record.session_id), ec);
    if (ec) {
        return std::unexpected(ec);
    }
    return {};
}

std::optional<SessionRecord> read(std::string_view id) {
    if (!is_valid_session_id(id)) {
        return std::nullopt;
    }
    // read_regular_file enforces the size bound and the regular-file rule, and text that is not
    // UTF-8 is rejected before parsing.
    auto text = read_regular_file(record_path(id), MAX_RECORD_SIZE);
    if (!text || !utf8::is_valid(*text)) {
        return std::nullopt;
    }
    return SessionRecord::from_kv(*text);
}

void remove(std::string_view id) {
    if (!is_valid_session_id(id)) {
        return;
    }
    std::error_code ignored;
    fs::remove(record_path(id), ignored);
    fs::remove(log_path(id), ignored);
}

bool is_live(const SessionRecord& record) {
    // The process check comes first; a recorded start time keeps a reused pid from counting as the
    // compositor.
    if (!ProcessIdentity{record.compositor_pid, record.compositor_start_time}.running()) {
        return false;
    }
    // An empty display name would test the directory itself, which always exists; a name
    // with '/' or ".." would test a file elsewhere.
    if (!is_valid_socket_name(record.wayland_display)) {
        return false;
    }
    std::error_code ec;
    // symlink_status does not follow links, so a socket that is a symbolic link still counts as
    // present; on an error the returned status makes exists() false.
    return fs::exists(fs::symlink_status(fs::path(record.runtime_dir) / record.wayland_display, ec));
}

std::optional<uid_t> session_uid(const SessionRecord& record) {
    if (!record.owner) {
        // Without an owner the session's processes run as this process's own user.
        return ::getuid();
    }
    auto user = compositor::resolve_target_user(*record.owner);
    if (!user) {
        return std::nullopt;
    }
    return user->uid;
}

compositor::SessionProcesses session_processes(const SessionRecord& record) {
    // An owner that does not resolve to a user leaves the uid empty in the result.
    return compositor::SessionProcesses{{record.compositor_pid, record.compositor_start_time}, session_uid(record),
                                        record.wayland_display, record.runtime_dir};
}

std::vector<SessionRecord> list_alive() {
    std::vector<SessionRecord> alive;
    std::error_code ec;
    // A missing sessions directory means no sessions, not an error.
    fs::directory_iterator it(base_dir(), ec);
    if (ec) {
        return alive;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An iteration error stops the scan; the records gathered so far are still sorted and
        // returned.
        if (ec) {
            break;
        }
        const fs::path& path = it->path();
        // The logs directory and ".tmp" files are skipped here.
        if (path.extension() != RECORD_EXTENSION) {
            continue;
        }
        auto text = read_regular_file(path, MAX_RECORD_SIZE);
        if (!text || !utf8::is_valid(*text)) {
            continue;
        }
        auto record = SessionRecord::from_kv(*text);
        // A record naming an ill-formed identifier can be neither attached nor closed.
        if (!record || !is_valid_session_id(record->session_id)) {
            continue;
        }
        if (is_live(*record)) {
            alive.push_back(std::move(*record));
        } else {
            // Dead records are deleted with their logs, so listing also cleans up after sessions
            // whose compositor has gone.
            remove(record->session_id);
        }
    }
    // stable_sort keeps directory order among sessions created in the same second.
    std::stable_sort(alive.begin(), alive.end(),
                     [](const SessionRecord& a, const SessionRecord& b) { return a.created_at_unix < b.created_at_unix; });
    return alive;
}

void close(std::string_view id) {
    // A missing, ill-formed or unparseable record means no process is ended, but remove(id) below
    // still runs.
    if (auto record = read(id)) {
        auto processes = session_processes(*record);
        if (!is_live(*record)) {
            // A dead compositor's id may since belong to an unrelated process: only its
            // programs, found by their environment, are ended.
            processes.compositor = {};
        }
        // Ends the processes without waiting for them, so the record is removed even while they
        // may still be exiting.
        compositor::end_session_processes(processes);
        logger("zephrane_server::registry")
            ->info("Closed session {} (compositor pid {})", id, record->compositor_pid);
    }
    // remove checks the id itself, so an ill-formed id from the command line touches no file.
    remove(id);
}

void clipboard_files_cleanup(std::string_view id) {
    if (!is_valid_session_id(id)) {
        return;
    }
    std::error_code ignored;
    // remove_all deletes the directory and everything under it; a missing directory is not an
    // error.
    fs::remove_all(clipboard_files_dir(id), ignored);
}

}  // namespace zephrane::server::registry
