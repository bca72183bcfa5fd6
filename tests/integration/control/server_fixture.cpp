/*
 * Starts a real zephrane-server as a child process inside its own temporary directory, with HOME
 * and the XDG runtime and config directories pointed into it and a free port passed as --port,
 * then blocks until the server logs that it is listening. ServerUnderTest then hands out TCP and
 * QUIC targets, connected or greeted clients, and polling over the server's stderr log.
 * FakeSession puts a registry record for a long-sleeping process into the same runtime directory,
 * so the server lists it as a live session, and drops the record on destruction.
 */
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace zephrane::test {

std::vector<std::string> server_env(const std::filesystem::path& home, const std::filesystem::path& runtime,
                                    const std::filesystem::path& config) {
    // NO_COLOR keeps the log plain text for substring matching, and the spdlog info level makes
    // sure the connection and session lines the tests wait for are written.
    return {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(), "XDG_CONFIG_HOME=" + config.string(),
            "NO_COLOR=1", "SPDLOG_LEVEL=info"};
}

ServerUnderTest::ServerUnderTest(std::vector<std::string> extra_args)
    : runtime_(dir_.path() / "run"), config_(dir_.path() / "config") {
    std::filesystem::create_directories(runtime_);
    // Restricts the runtime directory to its owner (mode 0700) before the server starts using it.
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    // The test's own registry calls must see the server's registry.
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    // The same number serves the TCP listener and, by default, the QUIC listener; see quic_target.
    port_ = free_tcp_port();
    std::vector<std::string> argv = {built_binary("zephrane-server").string(), "--port", std::to_string(port_)};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    SpawnOptions options;
    options.env = server_env(dir_.path(), runtime_, config_);
    process_ = std::make_unique<ChildProcess>(argv, dir_.path(), options);
    const bool quic = std::find(extra_args.begin(), extra_args.end(), "--quic") != extra_args.end();
    // With --quic the fixture waits for the QUIC listening line, otherwise for the first
    // "Listening on " line. A server that never gets there is recorded as a failure, but
    // construction still completes.
    if (!process_->wait_for_stderr(quic ? "(QUIC/UDP, max" : "Listening on ")) {
        ADD_FAILURE() << "server did not start listening:\n" << process_->stderr_text();
    }
}

client::QuicTarget ServerUnderTest::quic_target() const {
    client::TlsOptions tls;
    // Trusts the certificate the server keeps under its config directory, on the same port as TCP.
    tls.trust_cert = config_ / "zephrane" / "cert.pem";
    return client::QuicTarget{"127.0.0.1", port_, tls};
}

client::Client ServerUnderTest::connect() const {
    auto client = client::Client::connect(target());
    if (!client) {
        // The failure is recorded before the throw, so the report keeps the reason even where the
        // exception ends the test.
        ADD_FAILURE() << "connect: " << client.error().message();
        throw std::runtime_error(client.error().message());
    }
    return std::move(*client);
}

client::Client ServerUnderTest::greeted(const std::string& name) const {
    auto client = connect();
    auto ack = client.hello(name);
    if (!ack) {
        ADD_FAILURE() << "hello: " << ack.error().message();
        throw std::runtime_error(ack.error().message());
    }
    return client;
}

bool ServerUnderTest::wait_log_count(const std::string& needle, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Recounts the whole log every 20 ms. It returns true at once when the count is already
    // reached (always, for a count of zero), and false once the deadline passes.
    while (count_of(log(), needle) < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

FakeSession::FakeSession(const std::filesystem::path& runtime_dir, const std::filesystem::path& log_dir,
                         std::optional<std::string> owner, std::uint64_t created_at_unix) {
    // A sleeping process supplies a real, live pid to record as the compositor.
    compositor_ = std::make_unique<ChildProcess>(std::vector<std::string>{"sleep", "600"}, log_dir);
    record_.session_id = server::registry::new_session_id();
    record_.compositor_pid = static_cast<std::uint32_t>(compositor_->pid());
    record_.wayland_display = "wayland-" + record_.session_id;
    record_.mode = "app: foot";
    record_.width = 1280;
    record_.height = 720;
    record_.created_at_unix = created_at_unix;
    record_.owner = std::move(owner);
    record_.runtime_dir = runtime_dir.string();
    // An empty file named after the recorded display is placed in the runtime directory beside the
    // record.
    std::ofstream(runtime_dir / record_.wayland_display) << "";
    auto written = server::registry::write(record_);
    if (!written) {
        // A failed write is recorded as a test failure but does not throw.
        ADD_FAILURE() << "registry write: " << written.error().message();
    }
}

FakeSession::~FakeSession() { server::registry::remove(record_.session_id); }

}  // namespace zephrane::test
