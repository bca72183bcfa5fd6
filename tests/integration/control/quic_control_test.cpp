// The QUIC listener of the real zephrane-server: the project's client over QUIC, the
// independent ngtcp2 test peer for ALPN and idle connections, admission beside TCP, and the
// start-up rules for the QUIC bind address and port.
#include "server_fixture.h"
#include "support/quic_probe.h"

#include <gtest/gtest.h>

#include <thread>

namespace zephrane::test {
namespace {

using namespace std::chrono_literals;
using client::Client;

Client greeted(const client::Target& target, const std::string& name) {
    auto client = Client::connect(target);
    if (!client) {
        throw std::runtime_error(client.error().report());
    }
    auto ack = client->hello(name);
    if (!ack) {
        throw std::runtime_error(ack.error().report());
    }
    return std::move(*client);
}

class QuicControl : public ::testing::Test {
protected:
    ServerUnderTest server_{std::vector<std::string>{"--quic"}};
    TempDir scratch_;
};

TEST_F(QuicControl, ClientOverQuicGreetsListsAndClosesSessions) {
    FakeSession session(server_.runtime_dir(), scratch_.path(), std::nullopt, server::registry::now_unix());
    auto client = greeted(server_.quic_target(), "quic-client");
    EXPECT_TRUE(server_.wait_log("Client hello: quic-client (protocol v1)"));
    const std::string peer = client.connection().local_address();
    EXPECT_TRUE(server_.wait_log("QUIC connection attempt from " + peer + " (1 active)")) << server_.log();
    EXPECT_TRUE(server_.wait_log("QUIC handshake complete for " + peer));

    auto listed = client.list_sessions();
    ASSERT_TRUE(listed.has_value()) << listed.error().report();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().session_id, session.id());
    auto closed = client.close_session(session.id());
    ASSERT_TRUE(closed.has_value()) << closed.error().report();
    EXPECT_EQ(*closed, "closed " + session.id());
    client.connection().close();
    EXPECT_TRUE(server_.wait_log("Client disconnected before selecting a session"));

    // The command-line client over QUIC, trusting the server's certificate.
    auto cert = server_.config_dir() / "zephrane" / "cert.pem";
    auto run = run_process({built_binary("zephrane-client").string(), "--quic", "--trust-cert", cert.string(), "-p",
                            std::to_string(server_.port()), "list"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("No sessions."), std::string::npos) << run.out;
    // Without trusting the self-signed certificate the handshake fails.
    run = run_process({built_binary("zephrane-client").string(), "--quic", "-p", std::to_string(server_.port()),
                       "hello"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("QUIC handshake with 127.0.0.1:" + std::to_string(server_.port()) + " failed"),
              std::string::npos)
        << run.err;
}

// Only "zephrane/1" gets through; another protocol, or none at all, fails the handshake.
TEST_F(QuicControl, OnlyTheZephraneAlpnCompletesTheHandshake) {
    struct Case {
        std::optional<std::string> alpn;
        bool accepted;
    };
    const Case cases[] = {{"zephrane/1", true}, {"h3", false}, {std::nullopt, false}, {"zephrane/2", false}};
    std::size_t refused = 0;
    for (const auto& c : cases) {
        QuicProbe probe({.port = server_.port(), .alpn = c.alpn});
        EXPECT_EQ(probe.handshake(), c.accepted) << c.alpn.value_or("(none)") << ": " << probe.failure();
        refused += c.accepted ? 0 : 1;
        EXPECT_TRUE(server_.wait_log_count(": QUIC handshake failed", refused)) << server_.log();
    }
    EXPECT_EQ(count_of(server_.log(), "QUIC handshake complete for"), 1u) << server_.log();
}

// A client that completes the handshake but never opens the control stream: its connection
// ends when it closes, or by the idle timeout when it just goes quiet; either way the permit
// comes back.
TEST_F(QuicControl, PeerWithoutAControlStreamEndsAndGivesItsPermitBack) {
    {
        QuicProbe closes({.port = server_.port()});
        ASSERT_TRUE(closes.handshake()) << closes.failure();
        closes.close();
        EXPECT_TRUE(server_.wait_log_count(": client did not open a bidirectional stream", 1)) << server_.log();
    }
    QuicProbe goes_quiet({.port = server_.port()});
    ASSERT_TRUE(goes_quiet.handshake()) << goes_quiet.failure();
    // The probe no longer reads its socket: the server hears nothing for its idle timeout.
    EXPECT_TRUE(server_.wait_log_count(": client did not open a bidirectional stream", 2, 60s)) << server_.log();
    auto client = greeted(server_.quic_target(), "after-idle");
    EXPECT_EQ(count_of(server_.log(), "(1 active)"), 3u) << server_.log();
}

// 32 QUIC and 32 TCP connections at once; the 33rd QUIC attempt is refused before any
// handshake while TCP is unaffected; once a QUIC client leaves, a newcomer gets in.
TEST_F(QuicControl, ThirtyTwoQuicAndThirtyTwoTcpTheThirtyThirdQuicIsRefused) {
    std::vector<Client> quic;
    std::vector<Client> tcp;
    for (int i = 0; i < 32; ++i) {
        quic.push_back(greeted(server_.quic_target(), "quic-" + std::to_string(i)));
        tcp.push_back(greeted(server_.target(), "tcp-" + std::to_string(i)));
    }
    EXPECT_TRUE(server_.wait_log_count("(32 active)", 2)) << "one line per listener";

    auto refused = Client::connect(server_.quic_target());
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().report().find("QUIC handshake with"), std::string::npos) << refused.error().report();
    EXPECT_TRUE(server_.wait_log("Rejected QUIC connection from 127.0.0.1:")) << server_.log();
    EXPECT_NE(server_.log().find(": max sessions reached"), std::string::npos);
    EXPECT_EQ(count_of(server_.log(), "QUIC connection attempt from"), 32u);

    for (auto& client : quic) {
        EXPECT_TRUE(client.list_sessions().has_value()) << "every QUIC client is still served";
    }
    EXPECT_TRUE(tcp.back().list_sessions().has_value());
    quic[5].connection().close();
    std::optional<Client> admitted;
    for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
        try {
            admitted.emplace(greeted(server_.quic_target(), "quic-newcomer"));
        } catch (const std::exception&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(admitted) << server_.log();
}

TEST(QuicStartup, LocalhostIsRefusedForQuicWhileTcpTakesIt) {
    TempDir dir;
    const auto port = free_tcp_port();
    SpawnOptions options;
    options.env = server_env(dir.path(), dir.path(), dir.path() / "config");
    auto run = run_process({built_binary("zephrane-server").string(), "--port", std::to_string(port), "--bind",
                            "localhost", "--quic"},
                           options);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Listening on localhost:" + std::to_string(port) + " (max 32 sessions)"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Error: invalid QUIC bind address localhost:" + std::to_string(port) + "\n"),
              std::string::npos)
        << run.err;
}

TEST(QuicStartup, TcpAndQuicShareThePortNumberUnlessQuicPortIsGiven) {
    {
        ServerUnderTest server({"--quic"});
        const std::string port = std::to_string(server.port());
        EXPECT_NE(server.log().find("Listening on 127.0.0.1:" + port + " (max 32 sessions)"), std::string::npos);
        EXPECT_NE(server.log().find("Listening on 127.0.0.1:" + port + " (QUIC/UDP, max 32 sessions)"),
                  std::string::npos)
            << server.log();
        greeted(server.target(), "tcp");
        greeted(server.quic_target(), "quic");
    }
    const auto quic_port = free_tcp_port();
    ServerUnderTest server({"--quic", "--quic-port", std::to_string(quic_port)});
    EXPECT_NE(server.log().find("Listening on 127.0.0.1:" + std::to_string(quic_port) + " (QUIC/UDP"),
              std::string::npos)
        << server.log();
    auto target = server.quic_target();
    target.port = quic_port;
    greeted(target, "quic-own-port");
}

}  // namespace
}  // namespace zephrane::test
