/*
 * Starts a server with a fixed environment and waits for its listening line, connects a greeted
 * and, if asked, authenticated client, reads one session record from the runtime directory, and
 * counts substrings. Failures are reported with non-fatal EXPECT checks, so the test goes on after
 * them.
 */
#include "support/server_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zephrane::test {

std::unique_ptr<ChildProcess> start_server_process(std::vector<std::string> argv,
                                                   const std::filesystem::path& runtime_dir,
                                                   const std::filesystem::path& log_dir, const std::string& log_level) {
    // Falls back to a minimal PATH when this process has none.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    SpawnOptions options;
    options.env = {"XDG_RUNTIME_DIR=" + runtime_dir.string(), "PATH=" + path, "NO_COLOR=1",
                   "SPDLOG_LEVEL=" + log_level};
    auto server = std::make_unique<ChildProcess>(argv, log_dir, options);
    // Non-fatal: the process is returned even if it never printed the line.
    EXPECT_TRUE(server->wait_for_stderr("Listening on")) << server->stderr_text();
    return server;
}

client::Client connect_client(uint16_t port, const std::string& user, const std::string& password) {
    auto client = client::Client::connect(client::TcpTarget{"127.0.0.1", port, std::nullopt});
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().report());
    auto ack = client->hello();
    EXPECT_TRUE(ack.has_value()) << (ack ? "" : ack.error().report());
    if (ack && ack->auth_required) {
        auto result = client->authenticate(user, password);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().report());
    }
    return std::move(*client);
}

std::optional<server::registry::SessionRecord> read_session_record(const std::filesystem::path& runtime_dir,
                                                                   const std::string& id) {
    // Records live as <runtime_dir>/zephrane/sessions/<id>.session; a missing file gives nullopt.
    std::ifstream file(runtime_dir / "zephrane" / "sessions" / (id + ".session"));
    if (!file) {
        return std::nullopt;
    }
    std::stringstream text;
    text << file.rdbuf();
    return server::registry::SessionRecord::from_kv(text.str());
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // The search restarts one byte after each match, so overlaps count: "aa" occurs twice in
    // "aaa". An empty needle matches at every position and at the end, giving size + 1.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace zephrane::test
