#include "support/session_server.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zephrane::test {

std::unique_ptr<ChildProcess> start_session_server(const std::vector<std::string>& argv,
                                                   const SessionServerOptions& options) {
    const std::string path = !options.path.empty()    ? options.path
                             : std::getenv("PATH") != nullptr ? std::getenv("PATH")
                                                              : "/usr/bin:/bin";
    SpawnOptions spawn;
    spawn.env = {"XDG_RUNTIME_DIR=" + options.runtime_dir.string(), "PATH=" + path, "NO_COLOR=1",
                 "SPDLOG_LEVEL=" + options.log_level};
    spawn.env.insert(spawn.env.end(), options.extra_env.begin(), options.extra_env.end());
    auto server = std::make_unique<ChildProcess>(argv, options.log_dir, spawn);
    EXPECT_TRUE(server->wait_for_stderr("Listening on")) << server->stderr_text();
    return server;
}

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

}  // namespace zephrane::test
