/*
 * Tests the session registry: the key=value record format and session identifiers, the paths built
 * under the runtime directory, and writing, reading, liveness, listing, closing and clipboard
 * cleanup. Helpers swap single lines in record text, write raw files, fork a child that sleeps
 * until signalled, and produce the pid of a child that has already been reaped. The RegistryDir
 * fixture points XDG_RUNTIME_DIR at a fresh temporary directory for each test, so base_dir and
 * every path derived from it land there. Some tests fork, so that a blocking read or a stray
 * signal shows up as a failed exit status instead of a hung or killed test run.
 */
#include "server/registry/registry.h"

#include "common/process_info.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace reg = zephrane::server::registry;
namespace fs = std::filesystem;
using zephrane::test::ScopedEnv;
using zephrane::test::TempDir;

namespace {

// A complete record in the form to_kv writes: ten keys in this order, one per line, each ending in
// a newline. Parsing it and writing it back therefore gives the same text.
const char* const GOOD_RECORD =
    "session_id=s3fa9c0016b2e\n"
    "compositor_pid=4242\n"
    "wayland_display=wayland-1\n"
    "mode=app: foot\n"
    "width=1920\n"
    "height=1080\n"
    "created_at_unix=1700000000\n"
    "audio=true\n"
    "owner=alice\n"
    "runtime_dir=/run/user/1000\n";

// Copies the text line by line. Every line that starts with key= is replaced by line, or dropped
// when line is nullopt, and all other lines are kept. A key that is absent leaves the text
// unchanged, and every output line ends in a newline.
std::string replace_line(std::string text, const std::string& key, const std::optional<std::string>& line) {
    std::istringstream in(text);
    std::string out, l;
    while (std::getline(in, l)) {
        if (l.rfind(key + "=", 0) == 0) {
            if (line) {
                out += *line + "\n";
            }
        } else {
            out += l + "\n";
        }
    }
    return out;
}

void write_file(const fs::path& p, const std::string& text) {
    // Binary mode writes the bytes exactly as given, with no newline translation.
    std::ofstream(p, std::ios::binary) << text;
}

// A child that sleeps in a process group of its own until it is signalled; reaped by wait().
struct SleepingChild {
    // Set to -1 once wait_for_signal has reaped the child, so the destructor leaves it alone.
    pid_t pid;
    // setpgid runs in both parent and child, so the child leads its own group whichever side runs
    // first. A signal sent to that group then reaches only the child.
    SleepingChild() {
        pid = ::fork();
        // The child waits in pause until a signal ends it and never returns into the test body.
        if (pid == 0) {
            ::setpgid(0, 0);
            ::pause();
            ::_exit(0);
        }
        ::setpgid(pid, pid);
    }
    // Kills and reaps a child that is still unreaped, so no process or zombie outlives the test.
    ~SleepingChild() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The signal that ended the child, or 0 when it did not end within a few seconds.
    int wait_for_signal() {
        // 500 polls of 10 ms give about five seconds. A child that exited without being signalled
        // yields -1, which is distinct from 0 for "still running".
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            ::usleep(10000);
        }
        return 0;
    }
};

// Forks a child that exits at once and reaps it, giving a pid that names no running process unless
// the system hands that pid out again.
pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// runtime is declared before env, so the directory exists before XDG_RUNTIME_DIR points to it.
// Members are destroyed in reverse order, so the variable is restored before the directory is
// deleted.
class RegistryDir : public ::testing::Test {
protected:
    TempDir runtime;
    ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path().string()};

    // A record whose compositor is `pid` and whose socket is a file in the runtime dir.
    reg::SessionRecord live_record(pid_t pid, uint64_t created, const std::string& display = "wayland-7") {
        // The liveness check in these tests is met by an empty regular file named after the
        // display in the runtime directory.
        write_file(runtime.path() / display, "");
        return record(pid, created, display);
    }
    // Creates no socket file, so the record is live only if the test makes one. A fresh session id
    // keeps records in one test from sharing a file.
    reg::SessionRecord record(pid_t pid, uint64_t created, const std::string& display = "wayland-7") {
        reg::SessionRecord r;
        r.session_id = reg::new_session_id();
        r.compositor_pid = static_cast<uint32_t>(pid);
        r.wayland_display = display;
        r.mode = "desktop";
        r.width = 800;
        r.height = 600;
        r.created_at_unix = created;
        r.runtime_dir = runtime.path().string();
        return r;
    }
};

}  // namespace

TEST(SessionRecordParse, ReadsEveryFieldOfAWrittenRecord) {
    // Every field is read, and to_kv of the parsed record reproduces the input byte for byte.
    auto r = reg::SessionRecord::from_kv(GOOD_RECORD);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->session_id, "s3fa9c0016b2e");
    EXPECT_EQ(r->compositor_pid, 4242u);
    EXPECT_EQ(r->wayland_display, "wayland-1");
    EXPECT_EQ(r->mode, "app: foot");
    EXPECT_EQ(r->width, 1920u);
    EXPECT_EQ(r->height, 1080u);
    EXPECT_EQ(r->created_at_unix, 1700000000u);
    EXPECT_TRUE(r->audio);
    EXPECT_EQ(r->owner, "alice");
    EXPECT_EQ(r->runtime_dir, "/run/user/1000");
    EXPECT_EQ(r->to_kv(), GOOD_RECORD);
}

TEST(SessionRecordParse, TheCompositorStartTimeFollowsTheTenLinesWhenKnown) {
    // compositor_start_time is an optional eleventh line after the fixed ten. Leaving it out gives
    // nullopt, and a negative value makes the whole record unusable.
    const std::string with_start = std::string(GOOD_RECORD) + "compositor_start_time=123456\n";
    auto r = reg::SessionRecord::from_kv(with_start);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->compositor_start_time, 123456u);
    EXPECT_EQ(r->to_kv(), with_start);
    EXPECT_EQ(reg::SessionRecord::from_kv(GOOD_RECORD)->compositor_start_time, std::nullopt);
    EXPECT_FALSE(reg::SessionRecord::from_kv(std::string(GOOD_RECORD) + "compositor_start_time=-1\n"));
}

TEST(SessionRecordParse, NumbersMustBePlainUnsignedDecimals) {
    struct Case {
        std::string key, value;
        bool usable;
    };
    // width is 32-bit, so 4294967295 fits and 4294967296 does not. created_at_unix is 64-bit, so
    // 18446744073709551615 fits and one more does not. One leading plus is allowed, and nothing
    // else may stand around the digits.
    const Case cases[] = {
        {"width", "-5", false},          {"width", "", false},
        {"width", "4294967296", false},  {"width", " 640", false},
        {"width", "640x", false},        {"width", "++640", false},
        {"width", "+640", true},         {"width", "4294967295", true},
        {"compositor_pid", "-1", false}, {"created_at_unix", "18446744073709551616", false},
        {"created_at_unix", "18446744073709551615", true},
    };
    for (const auto& c : cases) {
        auto r = reg::SessionRecord::from_kv(replace_line(GOOD_RECORD, c.key, c.key + "=" + c.value));
        EXPECT_EQ(r.has_value(), c.usable) << c.key << "=" << c.value;
    }
    EXPECT_EQ(reg::SessionRecord::from_kv(replace_line(GOOD_RECORD, "width", "width=+640"))->width, 640u);
}

TEST(SessionRecordParse, RequiredAndOptionalKeys) {
    // Dropping any one of these six keys makes from_kv fail.
    for (const char* required : {"session_id", "wayland_display", "compositor_pid", "width", "height", "created_at_unix"}) {
        EXPECT_FALSE(reg::SessionRecord::from_kv(replace_line(GOOD_RECORD, required, std::nullopt))) << required;
    }
    // runtime_dir falls back to XDG_RUNTIME_DIR when its line is missing, so the variable is given
    // a known value here.
    ScopedEnv env("XDG_RUNTIME_DIR", "/tmp/reader-runtime");
    auto no_optionals = reg::SessionRecord::from_kv(replace_line(
        replace_line(replace_line(replace_line(GOOD_RECORD, "runtime_dir", std::nullopt), "mode", std::nullopt), "owner",
                     std::nullopt),
        "audio", std::nullopt));
    ASSERT_TRUE(no_optionals);
    EXPECT_EQ(no_optionals->runtime_dir, "/tmp/reader-runtime");
    EXPECT_EQ(no_optionals->mode, "");
    EXPECT_EQ(no_optionals->owner, std::nullopt);
    EXPECT_FALSE(no_optionals->audio);

    // An empty owner reads as no owner, and an empty runtime_dir falls back exactly as a missing
    // one does.
    auto empties = reg::SessionRecord::from_kv(
        replace_line(replace_line(GOOD_RECORD, "owner", "owner="), "runtime_dir", "runtime_dir="));
    ASSERT_TRUE(empties);
    EXPECT_EQ(empties->owner, std::nullopt);
    EXPECT_EQ(empties->runtime_dir, "/tmp/reader-runtime");
    // Identifier and display may be empty, as long as the keys are there.
    EXPECT_TRUE(reg::SessionRecord::from_kv(
        replace_line(replace_line(GOOD_RECORD, "session_id", "session_id="), "wayland_display", "wayland_display=")));
}

TEST(SessionRecordParse, LineRules) {
    // Only the exact value true turns audio on. Other case, digits, an empty value and trailing
    // spaces all read as false.
    for (const char* audio : {"TRUE", "1", "", "yes", "true "}) {
        auto r = reg::SessionRecord::from_kv(replace_line(GOOD_RECORD, "audio", std::string("audio=") + audio));
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->audio) << audio;
    }
    // Unknown keys and lines without "=" are ignored; the last duplicate wins; CRLF is fine;
    // only the first "=" separates key and value.
    std::string text = std::string("garbage line\nunknown=1\n") + GOOD_RECORD + "width=99\n";
    auto r = reg::SessionRecord::from_kv(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width, 99u);
    std::string crlf;
    // Each newline becomes CR LF, and the display must still come back without a trailing CR.
    for (char c : std::string(GOOD_RECORD)) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    auto from_crlf = reg::SessionRecord::from_kv(crlf);
    ASSERT_TRUE(from_crlf);
    EXPECT_EQ(from_crlf->wayland_display, "wayland-1");
    // The value "app: env A=B" keeps its own "=", because only the first one splits key from
    // value.
    auto eq = reg::SessionRecord::from_kv(replace_line(GOOD_RECORD, "mode", "mode=app: env A=B"));
    EXPECT_EQ(eq->mode, "app: env A=B");
}

TEST(SessionIds, GeneratedIdsHaveTheRecordFileForm) {
    // Two ids generated in a row must differ, and each must pass the same check that record files
    // use.
    auto a = reg::new_session_id();
    auto b = reg::new_session_id();
    EXPECT_TRUE(reg::is_valid_session_id(a)) << a;
    EXPECT_NE(a, b);
    // The rejected forms show the rule: s followed by exactly twelve lowercase hex digits, 13
    // characters in all. Shorter, longer, uppercase, non-hex, slashed, or starting with another
    // letter all fail.
    for (const char* bad : {"", "s", "s3fa9c0016b2", "s3fa9c0016b2e0", "S3fa9c0016b2e", "s3FA9c0016b2e",
                            "s3fa9c0016b2g", "../x", "s3fa9c0016/2e", "x3fa9c0016b2e"}) {
        EXPECT_FALSE(reg::is_valid_session_id(bad)) << bad;
    }
}

TEST(RegistryPaths, FollowTheRuntimeDirectory) {
    {
        // An unset or empty XDG_RUNTIME_DIR makes the base fall back to /run/user/<uid>.
        ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(reg::base_dir(), fs::path("/run/user") / std::to_string(::getuid()) / "zephrane/sessions");
    }
    {
        ScopedEnv env("XDG_RUNTIME_DIR", "");
        EXPECT_EQ(reg::base_dir(), fs::path("/run/user") / std::to_string(::getuid()) / "zephrane/sessions");
    }
    ScopedEnv env("XDG_RUNTIME_DIR", "/r");
    // With the variable set, the record, its log under logs, and the clipboard directory are all
    // built beneath it.
    EXPECT_EQ(reg::record_path("s000000000001"), "/r/zephrane/sessions/s000000000001.session");
    EXPECT_EQ(reg::log_path("s000000000001"), "/r/zephrane/sessions/logs/s000000000001.log");
    EXPECT_EQ(reg::clipboard_files_dir("s000000000001"), "/r/zephrane/clipboard-files/s000000000001");
}

TEST(DescribeMode, DesktopOrAppCommandWithoutArguments) {
    using zephrane::protocol::SessionMode;
    EXPECT_EQ(reg::describe_mode(SessionMode::desktop()), "desktop");
    // The app command is kept and its arguments are dropped.
    EXPECT_EQ(reg::describe_mode(SessionMode::app("foot", {"-e", "htop"})), "app: foot");
}

TEST_F(RegistryDir, WriteThenReadLeavesNoTemporaryFile) {
    // The current process serves as the compositor pid, so the record stays readable and
    // comparable after the write.
    auto r = record(::getpid(), 100);
    r.owner = "bob";
    ASSERT_TRUE(reg::write(r));
    EXPECT_EQ(reg::read(r.session_id), r);
    // No <id>.tmp may remain beside the record, and write must also have created the logs
    // directory.
    EXPECT_FALSE(fs::exists(reg::base_dir() / (r.session_id + ".tmp")));
    EXPECT_TRUE(fs::is_directory(reg::base_dir() / "logs"));
    r.width = 1234;  // a second write replaces the record
    ASSERT_TRUE(reg::write(r));
    EXPECT_EQ(reg::read(r.session_id)->width, 1234u);
}

TEST_F(RegistryDir, ReadRefusesBadFiles) {
    ASSERT_TRUE(reg::ensure_dir());
    const std::string id = "s0000000000aa";
    // read fails for a missing file, for bytes that are not valid UTF-8 and for a value that does
    // not parse, and succeeds only for the good record.
    EXPECT_FALSE(reg::read(id));  // missing
    write_file(reg::record_path(id), replace_line(GOOD_RECORD, "mode", "mode=app: \xff\xfe"));
    EXPECT_FALSE(reg::read(id));  // not UTF-8
    write_file(reg::record_path(id), replace_line(GOOD_RECORD, "width", "width=-5"));
    EXPECT_FALSE(reg::read(id));
    write_file(reg::record_path(id), GOOD_RECORD);
    EXPECT_TRUE(reg::read(id));
}

// Anything but a small regular file named like a record is never read: a FIFO would block
// the reader for ever, a link to /dev/zero would be read until memory runs out. The reads run
// in a child process, so that a fault shows as a time-out here instead of a hung test.
TEST_F(RegistryDir, RecordsThatAreNotSmallRegularFilesAreNeverRead) {
    // A real record must still be listed, which shows that list_alive skips the planted names
    // instead of stopping at them.
    auto good = live_record(::getpid(), 5);
    ASSERT_TRUE(reg::write(good));
    // All four names are valid ids, so only the kind or size of file can keep them from being
    // read.
    const std::string fifo = "s00000000f1f0";
    const std::string zero = "s00000000d0d0";
    const std::string huge = "s00000000b1b1";
    const std::string linked = "s00000000aaaa";
    ASSERT_EQ(::mkfifo(reg::record_path(fifo).c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", reg::record_path(zero));
    // The added mode line alone is MAX_RECORD_SIZE bytes, so the file is larger than the limit.
    write_file(reg::record_path(huge), std::string(GOOD_RECORD) + "mode=" + std::string(reg::MAX_RECORD_SIZE, 'x') + "\n");
    write_file(runtime.path() / "elsewhere.session", GOOD_RECORD);
    fs::create_symlink(runtime.path() / "elsewhere.session", reg::record_path(linked));

    // The child's exit code carries the verdict. It is 0 only when all four reads fail and
    // list_alive returns just the good record.
    const pid_t reader = ::fork();
    if (reader == 0) {
        const bool none = !reg::read(fifo) && !reg::read(zero) && !reg::read(huge) && !reg::read(linked);
        const auto alive = reg::list_alive();
        ::_exit(none && alive.size() == 1 && alive[0].session_id == good.session_id ? 0 : 1);
    }
    int status = -1;
    // Polls up to 1000 times at 10 ms, about ten seconds.
    for (int i = 0; i < 1000 && ::waitpid(reader, &status, WNOHANG) == 0; ++i) {
        ::usleep(10000);
    }
    // A reader still running after that is killed and reaped before the test fails.
    if (::waitpid(reader, &status, WNOHANG) == 0) {
        ::kill(reader, SIGKILL);
        ::waitpid(reader, &status, 0);
        FAIL() << "reading the registry hung";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a planted file was read as a record";
    // They are no records of ours: left where they are.
    EXPECT_TRUE(fs::exists(fs::symlink_status(reg::record_path(zero))));
    EXPECT_TRUE(fs::exists(reg::record_path(fifo)));
}

TEST_F(RegistryDir, IllFormedIdentifiersNeverTouchTheFileSystem) {
    // A victim file outside the registry that a path-traversing id would name.
    ASSERT_TRUE(reg::ensure_dir());
    // Files that an id such as ../victim would reach through record_path or log_path.
    fs::path victim = runtime.path() / "zephrane" / "victim.session";
    fs::path victim_log = runtime.path() / "zephrane" / "sessions" / "victim.log";
    write_file(victim, GOOD_RECORD);
    write_file(victim_log, "x");
    // This path resolves to zephrane/keep, which a clipboard cleanup of the id ".." would reach.
    fs::create_directories(runtime.path() / "zephrane" / "clipboard-files" / ".." / "keep");
    // Each id fails the id check, so read, remove, close and clipboard cleanup must all leave the
    // file system untouched.
    for (const std::string id : {"../victim", "../sessions/logs/../../victim", "/tmp/x", "", "..", "S000000000001"}) {
        EXPECT_FALSE(reg::read(id)) << id;
        reg::remove(id);
        reg::close(id);
        reg::clipboard_files_cleanup(id);
    }
    reg::clipboard_files_cleanup("..");
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::exists(victim_log));
    EXPECT_TRUE(fs::exists(runtime.path() / "zephrane" / "keep"));

    auto r = record(::getpid(), 1);
    r.session_id = "../victim";
    // write reports invalid_argument for such an id instead of writing anywhere.
    auto written = reg::write(r);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::make_error_code(std::errc::invalid_argument));
}

TEST_F(RegistryDir, WriteRefusesValuesThatWouldAddLines) {
    auto base = record(::getpid(), 1);
    // A newline or carriage return in a value would start a new key=value line when the record is
    // read back, here one that would set compositor_pid. write refuses with invalid_argument and
    // leaves no record file.
    auto with_mode = base;
    with_mode.mode = "app: foot\ncompositor_pid=1";
    auto with_owner = base;
    with_owner.owner = "bob\r";
    auto with_display = base;
    with_display.wayland_display = "w\nx";
    for (const auto& r : {with_mode, with_owner, with_display}) {
        auto written = reg::write(r);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), std::make_error_code(std::errc::invalid_argument));
        EXPECT_FALSE(fs::exists(reg::record_path(r.session_id)));
    }
}

TEST_F(RegistryDir, LivenessNeedsTheProcessAndTheSocketInTheRecordsRuntimeDir) {
    // A running pid plus a file named after wayland_display directly in the record's runtime_dir
    // makes a record live.
    auto r = live_record(::getpid(), 1);
    EXPECT_TRUE(reg::is_live(r));

    auto no_socket = r;
    no_socket.wayland_display = "wayland-99";
    EXPECT_FALSE(reg::is_live(no_socket));

    // Names that leave the runtime directory are never live, even when they lead to a socket.
    fs::create_directories(runtime.path() / "sub");
    write_file(runtime.path() / "sub" / "wayland-1", "");
    // An empty name, a nested name, ".." and a path that leaves and re-enters the directory are
    // all refused.
    for (const std::string& display : std::vector<std::string>{
             "", "sub/wayland-1", "../" + runtime.path().filename().string() + "/wayland-7", ".."}) {
        auto bad_display = r;
        bad_display.wayland_display = display;
        EXPECT_FALSE(reg::is_live(bad_display)) << display;
    }

    // A recorded start time must match: a later process with the same id is not the
    // compositor (here: the id of this very process, with another start time).
    const auto started = zephrane::process_start_time(::getpid());
    ASSERT_TRUE(started.has_value());
    auto same_start = r;
    same_start.compositor_start_time = *started;
    EXPECT_TRUE(reg::is_live(same_start));
    auto reused = r;
    // One more than the real start time makes the record name a different process that has the
    // same pid.
    reused.compositor_start_time = *started + 1;
    EXPECT_FALSE(reg::is_live(reused));

    auto dead = r;
    // A reaped child's pid names no running process, even though the socket file exists.
    dead.compositor_pid = static_cast<uint32_t>(dead_pid());
    EXPECT_FALSE(reg::is_live(dead));

    // The socket of a compositor running as another user lives in that user's runtime dir.
    TempDir other;
    // The socket exists only in the other directory, so the check must follow runtime_dir and not
    // XDG_RUNTIME_DIR.
    write_file(other.path() / "wayland-3", "");
    auto isolated = r;
    isolated.wayland_display = "wayland-3";
    isolated.runtime_dir = other.path().string();
    EXPECT_TRUE(reg::is_live(isolated));

    // pid 0 is the caller's own group, 1 is init, and values past INT_MAX are negative pids.
    for (uint32_t pid : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
        auto special = r;
        special.compositor_pid = pid;
        EXPECT_FALSE(reg::is_live(special)) << pid;
    }
}

TEST_F(RegistryDir, ListAliveSortsOldestFirstAndRemovesDeadRecords) {
    // The records are written newest first, so the result shows a real sort. The dead record has a
    // log that must go with it.
    auto newer = live_record(::getpid(), 100);
    auto older = live_record(::getpid(), 50);
    auto dead = record(dead_pid(), 10);
    ASSERT_TRUE(reg::write(newer));
    ASSERT_TRUE(reg::write(older));
    ASSERT_TRUE(reg::write(dead));
    write_file(reg::log_path(dead.session_id), "compositor output");
    // Unusable files stay where they are, and so do files with another extension.
    write_file(reg::base_dir() / "s0000000000bb.session", "width=-5\n");
    write_file(reg::base_dir() / "notes.sessionx", GOOD_RECORD);

    // Sorted by created_at_unix ascending: 50 before 100, with the dead record at 10 removed.
    auto alive = reg::list_alive();
    ASSERT_EQ(alive.size(), 2u);
    EXPECT_EQ(alive[0].session_id, older.session_id);
    EXPECT_EQ(alive[1].session_id, newer.session_id);
    EXPECT_FALSE(fs::exists(reg::record_path(dead.session_id)));
    EXPECT_FALSE(fs::exists(reg::log_path(dead.session_id)));
    EXPECT_TRUE(fs::exists(reg::base_dir() / "s0000000000bb.session"));
    EXPECT_TRUE(fs::exists(reg::base_dir() / "notes.sessionx"));
}

// A registry directory that does not exist gives an empty list, not an error.
TEST_F(RegistryDir, ListAliveWithoutADirectoryIsEmpty) { EXPECT_TRUE(reg::list_alive().empty()); }

TEST_F(RegistryDir, CloseSignalsGroupAndProcessOfALiveSession) {
    SleepingChild child;
    auto r = live_record(child.pid, 1);
    // The child's real start time makes the record match it exactly.
    r.compositor_start_time = zephrane::process_start_time(child.pid);
    ASSERT_TRUE(r.compositor_start_time.has_value());
    ASSERT_TRUE(reg::write(r));
    write_file(reg::log_path(r.session_id), "log");
    reg::close(r.session_id);
    // close sends SIGTERM, seen here as the signal that ended the child, then deletes both the
    // record and the log.
    EXPECT_EQ(child.wait_for_signal(), SIGTERM);
    EXPECT_FALSE(reg::read(r.session_id));
    EXPECT_FALSE(fs::exists(reg::log_path(r.session_id)));
}

TEST_F(RegistryDir, CloseNeverSignalsARecordThatIsNotLive) {
    // The pid is alive but the socket is gone: it may have been reused by another process.
    SleepingChild child;
    // No socket file is created for wayland-gone, so the record is not live. close removes the
    // record, and wait_for_signal returning 0 shows the child was left running.
    auto r = record(child.pid, 1, "wayland-gone");
    ASSERT_TRUE(reg::write(r));
    reg::close(r.session_id);
    EXPECT_EQ(child.wait_for_signal(), 0);
    EXPECT_FALSE(reg::read(r.session_id));

    // The socket is there, but the process behind the id started at another time than the
    // recorded compositor: the id was handed out again (a SIGKILLed compositor leaves its
    // socket file behind).
    SleepingChild reused;
    auto stale = live_record(reused.pid, 1, "wayland-stale");
    // One more than the child's start time marks its pid as handed out again.
    stale.compositor_start_time = *zephrane::process_start_time(reused.pid) + 1;
    ASSERT_TRUE(reg::write(stale));
    reg::close(stale.session_id);
    EXPECT_EQ(reused.wait_for_signal(), 0);
    EXPECT_FALSE(reg::read(stale.session_id));

    // pid 0 would be the caller's own process group. The close runs in a child that leads a
    // group of its own, so a fault here could reach nothing but that child.
    auto zero = live_record(0, 1);
    ASSERT_TRUE(reg::write(zero));
    // The closer leads its own group and only records a SIGTERM instead of dying from it. Exit
    // status 1 means close signalled the caller's own group.
    pid_t closer = ::fork();
    if (closer == 0) {
        ::setpgid(0, 0);
        // static so the lambda, which captures nothing, can reach it; volatile sig_atomic_t so the
        // write from the handler is seen after close returns.
        static volatile sig_atomic_t got_term = 0;
        ::signal(SIGTERM, [](int) { got_term = 1; });
        reg::close(zero.session_id);
        ::_exit(got_term ? 1 : 0);
    }
    int status = 0;
    ::waitpid(closer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the closing process signalled itself";
    EXPECT_FALSE(reg::read(zero.session_id));
}

TEST_F(RegistryDir, CloseWithoutARecordStillRemovesTheLog) {
    ASSERT_TRUE(reg::ensure_dir());
    const std::string id = "s0000000000cc";
    write_file(reg::log_path(id), "log");
    // close removes the log even when no record file exists for the id.
    reg::close(id);
    EXPECT_FALSE(fs::exists(reg::log_path(id)));
}

TEST_F(RegistryDir, ClipboardCleanupRemovesTheWholeTree) {
    const std::string id = reg::new_session_id();
    fs::create_directories(reg::clipboard_files_dir(id) / "sub");
    write_file(reg::clipboard_files_dir(id) / "sub" / "f", "x");
    // Removes the directory with all its contents, nested ones included.
    reg::clipboard_files_cleanup(id);
    EXPECT_FALSE(fs::exists(reg::clipboard_files_dir(id)));
    // A second cleanup of a directory that no longer exists must complete without error.
    reg::clipboard_files_cleanup(id);  // nothing left: no error
}
