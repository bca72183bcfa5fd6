/*
 * Starts the server with the runtime directory, the given PATH, colourless logs, the log level and
 * any extra entries, then waits for "Listening on". It also connects a client that greets the
 * server and authenticates when asked. Failures are non-fatal EXPECT checks.
 */
#include "support/test_server.h"

#include <gtest/gtest.h>

namespace zephrane::test {

std::unique_ptr<ChildProcess> start_test_server(const std::vector<std::string>& argv,
                                                const std::filesystem::path& runtime_dir,
                                                const std::filesystem::path& log_dir, const std::string& path,
                                                const std::string& log_level,
                                                const std::vector<std::string>& extra_env) {
    SpawnOptions options;
    // PATH is taken exactly as passed, with no fallback to this process's.
    options.env = {"XDG_RUNTIME_DIR=" + runtime_dir.string(), "PATH=" + path, "NO_COLOR=1",
                   "SPDLOG_LEVEL=" + log_level};
    // Extra NAME=VALUE entries follow the fixed four.
    options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
    auto server = std::make_unique<ChildProcess>(argv, log_dir, options);
    // Non-fatal: the process is returned even when the line never came, and its stderr goes into
    // the failure message.
    EXPECT_TRUE(server->wait_for_stderr("Listening on")) << server->stderr_text();
    return server;
}

// Greets, and authenticates only when the acknowledgement asks for it; each failed stage adds its
// error report to the test failure.
client::Client connect_greeted(uint16_t port, const std::string& user, const std::string& password) {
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

}  // namespace zephrane::test
