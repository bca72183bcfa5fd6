/*
 * Starts the server from an options struct and waits for "Listening on", connects a greeted client
 * that logs in when asked, and reads session records from the server's runtime directory. Unlike a
 * direct ifstream read, the records are parsed from read_file's text. Startup and login failures
 * are non-fatal EXPECT failures.
 */
#include "support/session_server.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zephrane::test {

std::unique_ptr<ChildProcess> start_session_server(const std::vector<std::string>& argv,
                                                   const SessionServerOptions& options) {
    // PATH precedence: the options value, then this process's PATH, then a minimal default.
    const std::string path = !options.path.empty()    ? options.path
                             : std::getenv("PATH") != nullptr ? std::getenv("PATH")
                                                              : "/usr/bin:/bin";
    SpawnOptions spawn;
    spawn.env = {"XDG_RUNTIME_DIR=" + options.runtime_dir.string(), "PATH=" + path, "NO_COLOR=1",
                 "SPDLOG_LEVEL=" + options.log_level};
    // Extra entries come after the four fixed ones.
    spawn.env.insert(spawn.env.end(), options.extra_env.begin(), options.extra_env.end());
    auto server = std::make_unique<ChildProcess>(argv, options.log_dir, spawn);
    EXPECT_TRUE(server->wait_for_stderr("Listening on")) << server->stderr_text();
    return server;
}

// Greets first, and authenticates only when the server's acknowledgement says auth is required.
client::Client connect_and_log_in(std::uint16_t port, const std::string& user, const std::string& password) {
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

namespace {

// Single place for the registry layout that both readers use.
std::filesystem::path sessions_dir(const std::filesystem::path& runtime_dir) {
    return runtime_dir / "zephrane" / "sessions";
}

}  // namespace

std::optional<server::registry::SessionRecord> session_record(const std::filesystem::path& runtime_dir,
                                                              const std::string& session_id) {
    // Whether the file is missing or unparsable, from_kv decides from read_file's text.
    return server::registry::SessionRecord::from_kv(read_file(sessions_dir(runtime_dir) / (session_id + ".session")));
}

std::vector<server::registry::SessionRecord> session_records(const std::filesystem::path& runtime_dir) {
    std::vector<server::registry::SessionRecord> records;
    std::error_code ignored;
    // The error_code overload means a missing sessions directory gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(sessions_dir(runtime_dir), ignored)) {
        // Only .session files count; those that do not parse are skipped.
        if (entry.path().extension() == ".session") {
            if (auto record = server::registry::SessionRecord::from_kv(read_file(entry.path()))) {
                records.push_back(std::move(*record));
            }
        }
    }
    return records;
}

}  // namespace zephrane::test
