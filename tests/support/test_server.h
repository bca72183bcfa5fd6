#pragma once
// zephrane-server as the integration tests run it, and clients greeted by it.
#include "client/client.h"
#include "support/process.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zephrane::test {

// Starts argv (the server, possibly behind setpriv) with its registry in `runtime_dir`,
// the given PATH, colourless logs at `log_level` and the extra NAME=VALUE entries; waits for
// its "Listening on" line (a test failure when it does not come).
std::unique_ptr<ChildProcess> start_test_server(const std::vector<std::string>& argv,
                                                const std::filesystem::path& runtime_dir,
                                                const std::filesystem::path& log_dir, const std::string& path,
                                                const std::string& log_level = "info",
                                                const std::vector<std::string>& extra_env = {});

// A client connected to 127.0.0.1:port and greeted; authenticated when the server asks for
// it. Failures are test failures.
client::Client connect_greeted(uint16_t port, const std::string& user, const std::string& password);

}  // namespace zephrane::test
