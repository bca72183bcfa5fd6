#pragma once
// zephrane-server for whole-session tests, and clients that log in to it.
#include "client/client.h"
#include "server/registry/registry.h"
#include "support/process.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::test {

struct SessionServerOptions {
    std::filesystem::path runtime_dir;  // the server's XDG_RUNTIME_DIR
    std::filesystem::path log_dir;
    std::string log_level = "info";
    std::string path{};                  // PATH; empty: this process's
    std::vector<std::string> extra_env{};  // more NAME=VALUE entries (HOME, ...)
};

// Runs argv (zephrane-server, or a launcher in front of it) with the runtime directory,
// NO_COLOR and the log level, and waits for "Listening on"; a server that does not get there
// fails the test.
std::unique_ptr<ChildProcess> start_session_server(const std::vector<std::string>& argv,
                                                   const SessionServerOptions& options);

// A client connected to the server on 127.0.0.1:port and greeted, logged in as user when the
// server asks for it. Failures fail the test.
client::Client connect_and_log_in(std::uint16_t port, const std::string& user, const std::string& password);

// The record the server with this runtime directory keeps for the session; nullopt when it
// has none (or it does not parse).
std::optional<server::registry::SessionRecord> session_record(const std::filesystem::path& runtime_dir,
                                                              const std::string& session_id);
// Every record it keeps, in no particular order. Sessions outlive the server by design, so
// tests end what these name when they are done.
std::vector<server::registry::SessionRecord> session_records(const std::filesystem::path& runtime_dir);

}  // namespace zephrane::test
