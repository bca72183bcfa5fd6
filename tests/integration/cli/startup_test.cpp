// Start-up of the real binary: warnings and the start-up line, TLS certificate generation
// and reuse, real TLS clients, the SSH-subsystem line and start-up errors.
#include "server_env.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace zephrane::test;

namespace {

const std::vector<std::string> PLAINTEXT_AUTH = {
    "WARNING: --auth without --tls sends credentials in PLAINTEXT!",
    "Anyone on the network can intercept passwords.",
    "Add --tls or use SSH subsystem mode for secure authentication.",
};
const std::string ROOT_WARNING =
    "Running as root without --auth: compositors refuse to run as root, so sessions cannot start. Use --auth "
    "(sessions then run as the authenticated user) or run the server as a regular user";

std::string non_local(const std::string& bind) {
    return "Listening without TLS on non-localhost (" + bind + ") \u2014 traffic is unencrypted";
}

std::string open_without_auth(const std::string& bind) {
    return "Listening without --auth on non-localhost (" + bind +
           ") \u2014 anyone who can reach this port can run programs as this server's user";
}

// Starts the server, waits until it listens and returns what its tls module logged.
std::vector<std::string> tls_lines_of_start(const ServerEnv& server, std::vector<std::string> args) {
    args.insert(args.end(), {"--port", std::to_string(free_tcp_port())});
    ChildProcess child(server.argv(args), server.scratch(), {.env = server.env()});
    EXPECT_TRUE(child.wait_for_stderr("Listening on")) << child.stderr_text();
    return log_messages(child.stderr_text(), "zephrane_server::tls");
}

std::string starting_line(const std::string& bind, uint16_t port, const char* tls, const char* auth, const char* quic) {
    return "Starting TCP listener on " + bind + ":" + std::to_string(port) + " (TLS: " + tls + ", Auth: " + auth +
           ", QUIC: " + quic + ")";
}

}  // namespace

// Start-up names the compositor of each kind of session first, then warns, then starts.
TEST(Startup, CompositorChoiceThenWarningsInOrderBeforeTheStartingLine) {
    const bool root = ::geteuid() == 0;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> warnings;
    };
    std::vector<Case> cases = {
        {{"--auth"}, PLAINTEXT_AUTH},
        {{"--bind", "0.0.0.0"}, {non_local("0.0.0.0"), open_without_auth("0.0.0.0")}},
        {{"--bind", "localhost"}, {non_local("localhost"), open_without_auth("localhost")}},
        {{"--bind", "::1"}, {}},
        {{"--bind", "127.0.0.1"}, {}},
        {{"--auth", "--tls"}, {}},
        {{"--auth", "--bind", "0.0.0.0"}, {PLAINTEXT_AUTH[0], PLAINTEXT_AUTH[1], PLAINTEXT_AUTH[2], non_local("0.0.0.0")}},
        {{"--tls-key", "KEY", "--bind", "0.0.0.0"}, {open_without_auth("0.0.0.0")}},  // --tls-key alone turns TLS on
        {{"--tls", "--auth", "--bind", "0.0.0.0"}, {}},
    };
    for (auto& c : cases) {
        ServerEnv server;
        for (auto& a : c.args) {
            if (a == "KEY") {
                a = (server.scratch() / "key.pem").string();
            }
        }
        const bool auth = std::find(c.args.begin(), c.args.end(), "--auth") != c.args.end();
        if (root && !auth) {
            c.warnings.push_back(ROOT_WARNING);
        }
        uint16_t port = free_tcp_port();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--port", std::to_string(port)});
        ChildProcess child(server.argv(args), server.scratch(), {.env = server.env()});
        ASSERT_TRUE(child.wait_for_stderr("Listening on")) << child.stderr_text();
        auto lines = log_messages(child.stderr_text(), "zephrane_server::main");
        ASSERT_GE(lines.size(), 3u);
        EXPECT_TRUE(lines[0].starts_with("App sessions run on ")) << lines[0];
        EXPECT_TRUE(lines[1].starts_with("Desktop sessions run on ")) << lines[1];
        std::vector<std::string> warnings(lines.begin() + 2, lines.end() - 1);
        EXPECT_EQ(warnings, c.warnings) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        const bool tls = c.args[0] == "--tls-key" || std::find(c.args.begin(), c.args.end(), "--tls") != c.args.end();
        auto bind = std::find(c.args.begin(), c.args.end(), "--bind");
        EXPECT_EQ(lines.back(), starting_line(bind == c.args.end() ? "127.0.0.1" : *(bind + 1), port,
                                              tls ? "enabled" : "disabled", auth ? "PAM" : "none", "disabled"));
        EXPECT_EQ(child.stdout_text(), "");
    }
}

TEST(Startup, TlsCertificateIsGeneratedOnceAndServesTls12And13) {
    ServerEnv server;
    fs::path dir = server.config_home() / "zephrane";
    fs::path cert = dir / "cert.pem";
    fs::path key = dir / "key.pem";
    std::string cert_text;
    {
        EXPECT_EQ(tls_lines_of_start(server, {"--tls"}),
                  (std::vector<std::string>{"No TLS certificate found, generating self-signed...",
                                            "Generated self-signed certificate: " + cert.string(),
                                            "Private key: " + key.string(), "TLS configured with " + cert.string()}));
        struct stat st {};
        ASSERT_EQ(::stat(key.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        cert_text = read_file(cert);

        auto x509 = run_process({"openssl", "x509", "-in", cert.string(), "-text", "-noout"});
        ASSERT_EQ(x509.status, 0) << x509.err;
        for (const char* expected :
             {"Subject: CN = Zephrane Server", "Issuer: CN = Zephrane Server",
              "Not Before: Jan  1 00:00:00 1975 GMT", "Not After : Jan  1 00:00:00 4096 GMT",
              "ASN1 OID: prime256v1", "Signature Algorithm: ecdsa-with-SHA256",
              "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n"}) {
            EXPECT_NE(x509.out.find(expected), std::string::npos) << expected << "\n" << x509.out;
        }
        auto pkey = run_process({"openssl", "pkey", "-in", key.string(), "-noout", "-text"});
        EXPECT_EQ(pkey.status, 0) << pkey.err;
        EXPECT_EQ(read_file(key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    }

    uint16_t port = free_tcp_port();
    ChildProcess second(server.argv({"--tls", "--port", std::to_string(port)}), server.scratch(),
                        {.env = server.env()});
    ASSERT_TRUE(second.wait_for_stderr("Listening on")) << second.stderr_text();
    EXPECT_EQ(log_messages(second.stderr_text(), "zephrane_server::tls"),
              std::vector<std::string>{"TLS configured with " + cert.string()});
    EXPECT_EQ(read_file(cert), cert_text);

    for (const std::string version : {"-tls1_3", "-tls1_2"}) {
        auto client = run_process({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), version,
                                   "-CAfile", cert.string(), "-verify_return_error", "-servername", "localhost"},
                                  {.input = "Q\n"});
        const std::string protocol = version == "-tls1_3" ? "TLSv1.3" : "TLSv1.2";
        EXPECT_NE(client.out.find("New, " + protocol + ", Cipher is "), std::string::npos) << client.out << client.err;
        EXPECT_NE(client.out.find("Verify return code: 0 (ok)"), std::string::npos) << client.out;
        EXPECT_NE(client.out.find("No ALPN negotiated"), std::string::npos);
    }
}

TEST(Startup, ErrorsEndWithStatusOne) {
    ServerEnv server;
    // A broken certificate: no listener starts.
    fs::path cert = server.scratch() / "cert.pem";
    fs::path key = server.scratch() / "key.pem";
    std::ofstream(cert) << "-----BEGIN CERTIFICATE-----\nMIIB\n";
    std::ofstream(key) << "";
    auto bad_cert = server.run({"--tls-cert", cert.string(), "--tls-key", key.string(), "--port",
                                std::to_string(free_tcp_port())});
    EXPECT_EQ(bad_cert.status, 1);
    EXPECT_NE(bad_cert.err.find("\nError: parsing certificate PEM\n"), std::string::npos) << bad_cert.err;
    EXPECT_EQ(bad_cert.err.find("Starting TCP listener"), std::string::npos);

    // Generation that fails reports its cause.
    auto no_dir = server.run({"--tls-key", (server.scratch() / "missing" / "key.pem").string()});
    EXPECT_EQ(no_dir.status, 1);
    EXPECT_NE(no_dir.err.find("Error: failed to generate self-signed certificate\n\nCaused by:\n    "),
              std::string::npos)
        << no_dir.err;

    // An address that cannot be bound.
    auto unbindable = server.run({"--bind", "192.0.2.1", "--port", std::to_string(free_tcp_port())});
    EXPECT_EQ(unbindable.status, 1);
    EXPECT_NE(unbindable.err.find("Error: "), std::string::npos);

    // A QUIC port that cannot be bound ends the server (TCP included) with the QUIC error;
    // QUIC runs on TLS 1.3 even when TCP is plain.
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in taken{};
    taken.sin_family = AF_INET;
    taken.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t taken_len = sizeof taken;
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&taken), sizeof taken), 0);
    ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&taken), &taken_len), 0);
    const std::string udp_port = std::to_string(ntohs(taken.sin_port));
    auto quic = server.run({"--quic", "--port", std::to_string(free_tcp_port()), "--quic-port", udp_port});
    ::close(udp);
    EXPECT_EQ(quic.status, 1);
    auto lines = log_messages(quic.err, "zephrane_server::main");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("(TLS: disabled, Auth: none, QUIC: enabled)"), std::string::npos) << lines.back();
    EXPECT_NE(quic.err.find("Error: failed to bind QUIC/UDP 127.0.0.1:" + udp_port + "\n"), std::string::npos)
        << quic.err;
}

TEST(Startup, SubsystemModeLogsOnStandardErrorOnly) {
    ServerEnv server;
    // Standard input is empty: the one connection ends at once.
    auto r = server.run({"--subsystem", "--auth", "--port", "1"});
    auto lines = log_messages(r.err, "zephrane_server::main");
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(lines[0], "Starting in SSH subsystem mode");
    if (::geteuid() == 0) {
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1],
                  "Running as root: compositors refuse to run as root, so sessions cannot start. Connect over SSH "
                  "as a regular user");
    }
    EXPECT_EQ(r.err.find("Starting TCP listener"), std::string::npos);
    EXPECT_EQ(r.err.find("PLAINTEXT"), std::string::npos);
    EXPECT_EQ(r.out, "");
}

TEST(Startup, LogLinesAndTheirFilter) {
    ServerEnv server;
    // A host name is no QUIC bind address: start-up ends with an error after the warnings,
    // the start-up line and the TCP listener's line.
    auto run_with_level = [&](const std::string& level) {
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + server.runtime_dir().string(),
                                        "XDG_CONFIG_HOME=" + server.config_home().string(), "NO_COLOR=1",
                                        "SPDLOG_LEVEL=" + level};
        return run_process(server.argv({"--auth", "--quic", "--bind", "localhost", "--port",
                                         std::to_string(free_tcp_port())}),
                           {.env = env});
    };
    auto info = run_with_level("info");
    EXPECT_EQ(info.status, 1);
    const std::regex line_form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(warning|info) zephrane_server::(main|transport|tls): .+)");
    std::istringstream lines(info.err);
    std::string line;
    int log_lines = 0;
    while (std::getline(lines, line) && !line.starts_with("Error: ")) {
        EXPECT_TRUE(std::regex_match(line, line_form)) << line;
        ++log_lines;
    }
    EXPECT_GE(log_lines, 4);

    auto warn = run_with_level("warn");
    EXPECT_NE(warn.err.find(PLAINTEXT_AUTH[0]), std::string::npos);
    EXPECT_EQ(warn.err.find("Starting TCP listener"), std::string::npos) << warn.err;

    // A filter that does not parse leaves the default, info.
    auto bogus = run_with_level("no-such-level");
    EXPECT_NE(bogus.err.find("Starting TCP listener"), std::string::npos) << bogus.err;
}
