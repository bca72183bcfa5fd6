#pragma once
// Driving a real zephrane-server from a test: starting it with a private runtime directory,
// and greeting (and authenticating) a client against it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "server/registry/registry.h"
#include "support/process.h"

namespace zephrane::test {

// Starts `argv` (a zephrane-server command line) with XDG_RUNTIME_DIR=runtime_dir, no colour
// and SPDLOG_LEVEL=log_level, its output logged under log_dir, and waits until it listens.
// A server that does not get there fails the calling test (its log is in the message).
std::unique_ptr<ChildProcess> start_server_process(std::vector<std::string> argv,
                                                   const std::filesystem::path& runtime_dir,
                                                   const std::filesystem::path& log_dir, const std::string& log_level);

// A client connected over TCP to 127.0.0.1:port and greeted; authenticated as user when the
// server asks for it. Failures fail the calling test.
client::Client connect_client(uint16_t port, const std::string& user, const std::string& password);

// The registry record of session `id` the server keeps under runtime_dir, if there is one.
std::optional<server::registry::SessionRecord> read_session_record(const std::filesystem::path& runtime_dir,
                                                                   const std::string& id);

// How often needle occurs in text.
std::size_t count_of(const std::string& text, const std::string& needle);

}  // namespace zephrane::test
