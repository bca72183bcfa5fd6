// Clipboard sync of whole sessions: zephrane-server as root with --auth, so that each session
// runs isolated as a throwaway user on the compositor the server picks (sway here); real
// wl-copy and wl-paste run as that user against the session's socket, standing for the
// applications of the session.
#include "client/client.h"
#include "client/session/clipboard.h"
#include "client/session/session.h"
#include "compositor/backend/session_processes.h"
#include "server/registry/registry.h"
#include "support/files.h"
#include "support/polling.h"
#include "support/process.h"
#include "support/session_server.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"
#include "support/user_suite.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace zephrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::Client;
using client::ClipboardChange;

const std::string USER_NAME = test::unique_user_name("zph_clip_it");
constexpr const char* USER_PASSWORD = "clip-it-pw-3";
constexpr std::size_t CAP = 12 * 1024 * 1024;

std::string text_of(const protocol::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
protocol::Bytes bytes_of(const std::string& text) { return protocol::Bytes(text.begin(), text.end()); }

class ClipboardTest : public test::ThrowawayUserSuite {
protected:
    static void SetUpTestSuite() { create_suite_user(USER_NAME, USER_PASSWORD); }

    void SetUp() override {
        start_server({test::built_binary("zephrane-server").string(), "--port", std::to_string(port_), "--auth"});
    }

    void start_server(const std::vector<std::string>& argv) {
        server_ = test::start_session_server(argv, {runtime_.path(), logs_.path(), "debug"});
    }

    // Replaces the root server with one running as the session user, without --auth: the
    // clipboard then works with the server's own rights and the registry's scratch directory.
    void restart_server_as_user() {
        server_.reset();
        fs::permissions(runtime_.path(), fs::perms::owner_all);
        ASSERT_EQ(::chown(runtime_.path().c_str(), user_->uid(), user_->gid()), 0);
        port_ = test::free_tcp_port();
        start_server({"setpriv", "--reuid=" + std::to_string(user_->uid()), "--regid=" + std::to_string(user_->gid()),
                      "--init-groups", test::built_binary("zephrane-server").string(), "--port",
                      std::to_string(port_)});
    }

    void TearDown() override {
        client_.reset();
        server_.reset();
        // Compositors outlive the server by design: end the sessions this test left in its
        // own registry, each with every program it started.
        for (const auto& record : test::session_records(runtime_.path())) {
            compositor::end_session_processes(server::registry::session_processes(record));
        }
    }

    // A session showing the fixture app, held by client_; its record in record_.
    void create_session() {
        client_ = std::make_unique<Client>(test::connect_and_log_in(port_, USER_NAME, USER_PASSWORD));
        protocol::SessionCreate request;
        request.mode = protocol::SessionMode::app(ZEPHRANE_TEST_APP, {});
        request.width = 640;
        request.height = 480;
        request.supported_codecs = {protocol::VideoCodec::H264};
        auto ready = client::create_session(*client_, request);
        ASSERT_TRUE(ready.has_value()) << ready.error().report() << log();
        EXPECT_TRUE(log().contains("sway started detached")) << log();
        session_id_ = ready->session_id;
        record_ = test::session_record(runtime_.path(), session_id_);
        ASSERT_TRUE(record_.has_value());
        ASSERT_TRUE(server_->wait_for_stderr("Clipboard watch started on " + record_->wayland_display)) << log();
    }

    // argv run as the session's user inside the session (its display and runtime directory).
    std::vector<std::string> in_session(std::vector<std::string> argv) const {
        std::vector<std::string> full{"setpriv",
                                      "--reuid=" + std::to_string(user_->uid()),
                                      "--regid=" + std::to_string(user_->gid()),
                                      "--init-groups",
                                      "env",
                                      "WAYLAND_DISPLAY=" + record_->wayland_display,
                                      "XDG_RUNTIME_DIR=" + record_->runtime_dir};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

    // Copies in the session, as an application there would. wl-copy leaves a child serving
    // the selection, so its output goes to /dev/null rather than to our pipes.
    void remote_copy(const std::string& content, const std::string& type = "text/plain") {
        test::SpawnOptions options;
        options.input = content;
        auto run = test::run_process(in_session({"sh", "-c", "exec wl-copy --type \"$0\" >/dev/null 2>&1", type}),
                                     options);
        ASSERT_EQ(run.status, 0) << run.err;
    }

    test::ProcessResult remote_paste(std::vector<std::string> args) {
        args.insert(args.begin(), "wl-paste");
        return test::run_process(in_session(args), {}, 30s);
    }

    // Every clipboard change the client receives within `span` (reading on all the while,
    // so that video keeps flowing).
    std::vector<ClipboardChange> changes_within(std::chrono::milliseconds span) {
        std::vector<ClipboardChange> changes;
        const auto until = std::chrono::steady_clock::now() + span;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return changes;
            }
            auto change = client::next_clipboard_change(*client_, left);
            if (!change) {
                EXPECT_EQ(change.error().message(), "timed out waiting for a clipboard change");
                return changes;
            }
            changes.push_back(std::move(*change));
        }
    }

    // The next change, within 20 s.
    std::optional<ClipboardChange> next_change() {
        auto change = client::next_clipboard_change(*client_, 20s);
        EXPECT_TRUE(change.has_value()) << change.error().report() << log();
        return change ? std::optional(std::move(*change)) : std::nullopt;
    }

    std::optional<std::string> next_text() {
        auto change = next_change();
        if (!change) {
            return std::nullopt;
        }
        const auto* text = std::get_if<protocol::ClipboardData>(&*change);
        EXPECT_NE(text, nullptr) << "expected text, got files";
        return text ? std::optional(text_of(text->data)) : std::nullopt;
    }

    // The next files; the list's text that comes first (wl-copy offers a uri-list as text
    // too) is passed over.
    std::optional<protocol::FileTransferData> next_files() {
        for (int i = 0; i < 2; ++i) {
            auto change = next_change();
            if (!change) {
                return std::nullopt;
            }
            if (auto* files = std::get_if<protocol::FileTransferData>(&*change)) {
                return std::move(*files);
            }
            EXPECT_TRUE(client::is_file_list_text(text_of(std::get<protocol::ClipboardData>(*change).data)));
        }
        ADD_FAILURE() << "no files after the list's text";
        return std::nullopt;
    }

    // Waits (at most 20 s) until the condition holds, meanwhile reading on and dropping the
    // clipboard changes the server sends, so that the connection keeps being served.
    bool eventually_reading_on(const std::function<bool()>& condition) {
        return test::eventually(
            [&] {
                if (condition()) {
                    return true;
                }
                changes_within(500ms);
                return false;
            },
            20s);
    }

    // A file in the user's home, owned by the user.
    fs::path user_file(const std::string& name, const std::string& content) {
        const fs::path path = fs::path("/home") / USER_NAME / name;
        std::ofstream(path, std::ios::binary) << content;
        EXPECT_EQ(::chown(path.c_str(), user_->uid(), user_->gid()), 0);
        return path;
    }

    fs::path received_root() const {
        return fs::path(record_->runtime_dir) / "zephrane" / "clipboard-files" / session_id_;
    }

    std::string log() const { return server_->stderr_text(); }

    test::TempDir runtime_;
    test::TempDir logs_;
    uint16_t port_ = test::free_tcp_port();
    std::unique_ptr<test::ChildProcess> server_;
    std::unique_ptr<Client> client_;
    std::string session_id_;
    std::optional<server::registry::SessionRecord> record_;
};

// Text both ways: the client's text lands on the remote clipboard and is not echoed; remote
// changes reach the client once each.
TEST_F(ClipboardTest, TextBothWaysWithoutEchoes) {
    create_session();
    ASSERT_TRUE(client_->connection().send(protocol::ClipboardSend{{"text/plain", bytes_of("from the client")}}));
    ASSERT_TRUE(eventually_reading_on([&] { return remote_paste({"--no-newline"}).out == "from the client"; })) << log();
    EXPECT_TRUE(changes_within(2500ms).empty()) << "the client's own text came back";

    remote_copy("remote one");
    EXPECT_EQ(next_text(), "remote one");
    // The same text copied again is no change; other text and then the first again are two.
    remote_copy("remote one");
    EXPECT_TRUE(changes_within(2500ms).empty());
    remote_copy("remote two");
    EXPECT_EQ(next_text(), "remote two");
    remote_copy("remote one");
    EXPECT_EQ(next_text(), "remote one");

    // An empty mime type is set as text/plain.
    ASSERT_TRUE(client_->connection().send(protocol::ClipboardSend{{"", bytes_of("typed plain")}}));
    ASSERT_TRUE(eventually_reading_on([&] { return remote_paste({"--no-newline"}).out == "typed plain"; })) << log();
    EXPECT_TRUE(remote_paste({"--list-types"}).out.contains("text/plain\n"));
    EXPECT_TRUE(changes_within(1500ms).empty());
    EXPECT_FALSE(log().contains("typed plain")) << "clipboard content in the log";
}

// Files from the client: written as the session's user under that user's runtime directory
// and offered as a uri-list; unsafe names skipped; the 12 MiB cap exact and one byte over;
// nothing comes back to the client.
TEST_F(ClipboardTest, FilesFromTheClient) {
    create_session();
    protocol::FileTransferSend two{{{{"notes.txt", bytes_of("note body")}, {"../evil", bytes_of("x")}}}};
    ASSERT_TRUE(client_->connection().send(two));
    ASSERT_TRUE(server_->wait_for_stderr("wrote 1 file(s) to")) << log();
    EXPECT_TRUE(log().contains("clipboard file transfer: rejecting unsafe filename \"../evil\"")) << log();
    auto list = remote_paste({"--type", "text/uri-list", "--no-newline"});
    ASSERT_EQ(list.status, 0) << list.err;
    const std::string prefix = "file://" + received_root().string() + "/";
    ASSERT_TRUE(list.out.starts_with(prefix)) << list.out;
    ASSERT_TRUE(list.out.ends_with("/notes.txt\r\n")) << list.out;
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1);
    const fs::path stored = list.out.substr(7, list.out.size() - 9);
    struct stat st {};
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user_->uid()) << "owned by the session's user";
    // The user's applications read it.
    auto cat = test::run_process(in_session({"cat", stored.string()}));
    EXPECT_EQ(cat.out, "note body");
    EXPECT_TRUE(changes_within(2500ms).empty()) << "the client's own files came back";

    protocol::FileTransferSend exact{{{{"exact.bin", protocol::Bytes(CAP, 'e')}}}};
    ASSERT_TRUE(client_->connection().send(exact));
    ASSERT_TRUE(eventually_reading_on([&] {
        return remote_paste({"--type", "text/uri-list", "--no-newline"}).out.ends_with("/exact.bin\r\n");
    })) << log();
    const auto exact_list = remote_paste({"--type", "text/uri-list", "--no-newline"}).out;
    EXPECT_EQ(fs::file_size(exact_list.substr(7, exact_list.size() - 9)), CAP);

    protocol::FileTransferSend over{{{{"a.bin", protocol::Bytes(CAP - 10, 'a')}, {"b.bin", protocol::Bytes(11, 'b')}}}};
    ASSERT_TRUE(client_->connection().send(over));
    ASSERT_TRUE(server_->wait_for_stderr("rejecting FileTransferSend: 12582913 bytes exceeds the 12 MiB cap")) << log();
    EXPECT_EQ(remote_paste({"--type", "text/uri-list", "--no-newline"}).out, exact_list);
    EXPECT_TRUE(changes_within(1500ms).empty());

    // Closing the session removes the received files.
    ASSERT_TRUE(client::close_current_session(*client_).has_value());
    ASSERT_TRUE(server_->wait_for_stderr("Session " + session_id_ + " closed")) << log();
    EXPECT_FALSE(fs::exists(received_root()));
}

// Files from the session: read with the user's rights (root-only files are not), regular
// files only (a FIFO and /dev/zero neither hang nor grow the server), the cap exact and one
// byte over, and "/" skipped.
TEST_F(ClipboardTest, FilesFromTheSession) {
    create_session();
    const fs::path a = user_file("a.txt", "alpha");
    const fs::path b = user_file("b b.txt", "beta");
    const fs::path fifo = fs::path("/home") / USER_NAME / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::chown(fifo.c_str(), user_->uid(), user_->gid()), 0);
    const long rss_before = test::rss_kb(server_->pid());

    remote_copy("file://" + a.string() + "\r\nfile:///etc/shadow\r\nfile://" + fifo.string() +
                    "\r\nfile:///dev/zero\r\nfile:///\r\nfile:///home/" + USER_NAME + "/b%20b.txt\r\n",
                "text/uri-list");
    auto files = next_files();
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->files.size(), 2u);
    EXPECT_EQ(files->files[0].name, "a.txt");
    EXPECT_EQ(text_of(files->files[0].data), "alpha");
    EXPECT_EQ(files->files[1].name, "b b.txt");
    EXPECT_EQ(text_of(files->files[1].data), "beta");
    const std::string text = log();
    EXPECT_TRUE(text.contains("clipboard file transfer: skipping unreadable /etc/shadow: Permission denied")) << text;
    EXPECT_TRUE(text.contains("clipboard file transfer: skipping unreadable " + fifo.string() + ": not a regular file"));
    EXPECT_TRUE(text.contains("clipboard file transfer: skipping unreadable /dev/zero: not a regular file"));
    EXPECT_TRUE(text.contains("clipboard file transfer: skipping unreadable /: is a directory"));
    EXPECT_LT(test::rss_kb(server_->pid()) - rss_before, 64 * 1024) << "kB grown";

    const fs::path exact = user_file("exact.bin", std::string(CAP, 'x'));
    remote_copy("file://" + exact.string() + "\r\n", "text/uri-list");
    auto big = next_files();
    ASSERT_TRUE(big.has_value());
    ASSERT_EQ(big->files.size(), 1u);
    EXPECT_EQ(big->files[0].name, "exact.bin");
    EXPECT_EQ(big->files[0].data.size(), CAP);

    const fs::path over = user_file("over.bin", std::string(CAP - 2, 'y'));
    const fs::path three = user_file("three.bin", "zzz");
    remote_copy("file://" + over.string() + "\r\nfile://" + three.string() + "\r\n", "text/uri-list");
    ASSERT_TRUE(server_->wait_for_stderr(
        "clipboard file transfer: total size of 2 file(s) exceeds the 12 MiB cap, rejecting the whole batch"))
        << log();
    // Nothing is sent but the list's own text (wl-copy offers a uri-list as text too).
    for (const auto& change : changes_within(2500ms)) {
        EXPECT_TRUE(std::holds_alternative<protocol::ClipboardData>(change));
    }
}

// A server running as the session's user (no --auth) keeps received files in its own
// runtime directory, as the registry lays out, and syncs text as a root server does.
TEST_F(ClipboardTest, ServerRunningAsTheUser) {
    restart_server_as_user();
    create_session();
    protocol::FileTransferSend one{{{{"mine.txt", bytes_of("own rights")}}}};
    ASSERT_TRUE(client_->connection().send(one));
    ASSERT_TRUE(server_->wait_for_stderr("wrote 1 file(s) to")) << log();
    const fs::path root = runtime_.path() / "zephrane" / "clipboard-files" / session_id_;
    const auto list = remote_paste({"--type", "text/uri-list", "--no-newline"}).out;
    ASSERT_TRUE(list.starts_with("file://" + root.string() + "/")) << list;
    const fs::path stored = list.substr(7, list.size() - 9);
    EXPECT_EQ(test::read_file(stored), "own rights");

    remote_copy("plain remote");
    EXPECT_EQ(next_text(), "plain remote");
    ASSERT_TRUE(client::close_current_session(*client_).has_value());
    ASSERT_TRUE(server_->wait_for_stderr("Session " + session_id_ + " closed")) << log();
    EXPECT_FALSE(fs::exists(root));
}

// A clipboard owner that never answers holds each wl-paste run for its time-out only; once it
// answers again the watch reports the change. Text too large for one message is skipped
// with a warning and the connection stays.
TEST_F(ClipboardTest, HangingOwnerAndOversizedText) {
    create_session();
    test::ChildProcess owner(in_session({"wl-copy", "--foreground", "held text"}), logs_.path());
    ASSERT_TRUE(eventually_reading_on([&] { return remote_paste({"--list-types"}).out.contains("text/plain"); }));
    ::kill(owner.pid(), SIGSTOP);
    ASSERT_TRUE(server_->wait_for_stderr("clipboard watch: wl-paste failed: wl-paste did not finish within 5000 ms",
                                         30s))
        << log();
    ::kill(owner.pid(), SIGCONT);
    // The watch goes on: a new copy reaches the client (after the held text, if the watch
    // read that before the stop).
    remote_copy("after the hang");
    auto text = next_text();
    if (text == "held text") {
        text = next_text();
    }
    EXPECT_EQ(text, "after the hang") << log();

    remote_copy(std::string(17 * 1024 * 1024, 'L'));
    ASSERT_TRUE(server_->wait_for_stderr("bytes does not fit in one message, not sent to client", 30s)) << log();
    remote_copy("small again");
    EXPECT_EQ(next_text(), "small again");
}

// zephrane-client's clipboard actions in a chain: set text, then wait for the next remote
// change and save its files.
TEST_F(ClipboardTest, ClientToolActions) {
    test::TempDir out;
    const fs::path dir = out.path() / "saved";
    const fs::path a = user_file("one.txt", "first");
    const fs::path b = user_file("two.txt", "second");
    test::SpawnOptions options;
    options.env = {std::string("ZEPHRANE_PASSWORD=") + USER_PASSWORD};
    test::ChildProcess tool({test::built_binary("zephrane-client").string(), "-p", std::to_string(port_), "-u",
                             USER_NAME, "create", "--app", ZEPHRANE_TEST_APP, "--size", "640x480", "--codec", "h264",
                             "clip-set", "text from the tool", "clip-wait", "60", "--dir", dir.string(), "close"},
                            logs_.path(), options);
    // The tool's session is the only one: find it, and wait for its text on the remote side.
    ASSERT_TRUE(server_->wait_for_stderr("Clipboard watch started on", 60s)) << log();
    const auto records = test::session_records(runtime_.path());
    ASSERT_EQ(records.size(), 1u);
    record_ = records.front();
    session_id_ = record_->session_id;
    ASSERT_TRUE(test::eventually([&] { return remote_paste({"--no-newline"}).out == "text from the tool"; }, 20s))
        << log();
    remote_copy("file://" + a.string() + "\r\nfile://" + b.string() + "\r\n", "text/uri-list");
    ASSERT_EQ(tool.wait_exit(60s), 0) << tool.stdout_text() << tool.stderr_text() << log();
    EXPECT_TRUE(tool.stdout_text().contains("Saved " + (dir / "one.txt").string() + "\nSaved " +
                                            (dir / "two.txt").string() + "\n"))
        << tool.stdout_text();
    EXPECT_EQ(test::read_file(dir / "one.txt"), "first");
    EXPECT_TRUE(tool.stdout_text().contains("Closed session " + session_id_)) << tool.stdout_text();
}

}  // namespace
}  // namespace zephrane
