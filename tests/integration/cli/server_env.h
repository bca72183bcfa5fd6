#pragma once
// Runs the real zephrane-server binary in a private runtime and configuration directory.
#include "support/process.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zephrane::test {

class ServerEnv {
public:
    ServerEnv();
    ~ServerEnv();
    ServerEnv(const ServerEnv&) = delete;
    ServerEnv& operator=(const ServerEnv&) = delete;

    const std::filesystem::path& runtime_dir() const { return runtime_; }
    const std::filesystem::path& config_home() const { return config_; }
    const std::filesystem::path& scratch() const { return dir_.path(); }
    std::filesystem::path sessions_dir() const { return runtime_ / "zephrane" / "sessions"; }

    // XDG_RUNTIME_DIR, XDG_CONFIG_HOME, NO_COLOR and SPDLOG_LEVEL set for the server.
    std::vector<std::string> env() const;
    ProcessResult run(const std::vector<std::string>& args) const;
    std::vector<std::string> argv(const std::vector<std::string>& args) const;

    // Writes a record whose compositor is `pid`. When `live`, a listening Unix socket named
    // like the record's display is created in the runtime directory.
    void add_record(const std::string& id, pid_t pid, const std::string& mode, unsigned width, unsigned height,
                    unsigned long long created, bool audio, bool live);

private:
    TempDir dir_;
    std::filesystem::path runtime_;
    std::filesystem::path config_;
    std::vector<int> sockets_;
};

// The messages of log lines "<time> <level> <module>: <message>" from `module`, in order.
std::vector<std::string> log_messages(const std::string& stderr_text, const std::string& module);

}  // namespace zephrane::test
