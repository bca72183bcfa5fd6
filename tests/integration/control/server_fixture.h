#pragma once
// A real zephrane-server for one test: private runtime and configuration directories, a free
// port, its log on standard error, and clients connected to it with the client library.
#include "client/client.h"
#include "server/registry/registry.h"
#include "support/polling.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::test {

class ServerUnderTest {
public:
    // Starts zephrane-server --port <free> plus extra_args and waits for "Listening on" (for
    // both listeners with --quic).
    explicit ServerUnderTest(std::vector<std::string> extra_args = {});

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& runtime_dir() const { return runtime_; }
    const std::filesystem::path& config_dir() const { return config_; }
    ChildProcess& process() { return *process_; }

    client::TcpTarget target() const { return client::TcpTarget{"127.0.0.1", port_, std::nullopt}; }
    // The QUIC port (with --quic and no --quic-port), trusting the server's certificate.
    client::QuicTarget quic_target() const;
    // A connected client, failing the test when it cannot connect.
    client::Client connect() const;
    // Connected and greeted (HelloAck received).
    client::Client greeted(const std::string& name = "control-test") const;

    std::string log() const { return process_->stderr_text(); }
    bool wait_log(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return process_->wait_for_stderr(needle, timeout);
    }
    // Waits until needle occurs at least count times.
    bool wait_log_count(const std::string& needle, std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    TempDir dir_;
    std::filesystem::path runtime_;
    std::filesystem::path config_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// The environment every server of these tests runs with.
std::vector<std::string> server_env(const std::filesystem::path& home, const std::filesystem::path& runtime,
                                    const std::filesystem::path& config);

// A registry record whose "compositor" is a sleeping process and whose socket is a plain
// file in the runtime directory, so the registry sees it as live.
class FakeSession {
public:
    FakeSession(const std::filesystem::path& runtime_dir, const std::filesystem::path& log_dir,
                std::optional<std::string> owner, std::uint64_t created_at_unix);
    ~FakeSession();
    const server::registry::SessionRecord& record() const { return record_; }
    const std::string& id() const { return record_.session_id; }
    ChildProcess& compositor() { return *compositor_; }

private:
    std::unique_ptr<ChildProcess> compositor_;
    server::registry::SessionRecord record_;
};

}  // namespace zephrane::test
