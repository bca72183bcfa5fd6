// Admission limit, TLS on the TCP port and binding to IPv6.
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace zephrane::test {
namespace {

using namespace std::chrono_literals;
using client::Client;

// Fills all thirty-two slots with greeted clients, checks that a thirty-third connection is
// dropped without a single message, then frees one slot and checks that a newcomer is admitted
// while the others stay served.
TEST(Admission, ThirtyTwoConnectionsAreServedTheThirtyThirdIsClosedAtOnce) {
    ServerUnderTest server;
    std::vector<Client> idle;
    for (int i = 0; i < 32; ++i) {
        idle.push_back(server.greeted("idle-" + std::to_string(i)));
    }
    // Both counts are in the log: the first connection was logged at one active and the
    // thirty-second at thirty-two, so every idle client was counted as admitted.
    EXPECT_TRUE(server.wait_log("(32 active)"));
    EXPECT_TRUE(server.wait_log("(1 active)"));

    auto turned_away = server.connect();
    const std::string peer = turned_away.connection().local_address();
    auto next = turned_away.connection().receive(10s);
    // An empty message means the server closed the stream, and any error other than a timeout also
    // passes; ten silent seconds fail, because the server kept the connection open.
    if (next) {
        EXPECT_FALSE(*next) << "nothing is sent to a rejected connection";
    } else {
        EXPECT_NE(next.error().message(), "timed out waiting for a message");
    }
    EXPECT_TRUE(server.wait_log("Rejected connection from " + peer + ": max sessions reached"));

    // The idle connections were never timed out, and once one leaves a newcomer gets in.
    idle[7].connection().close();
    // The server may see the close only after some delay, so a newcomer is retried up to 100 times
    // with 100 ms pauses, about ten seconds in all.
    std::optional<Client> admitted;
    for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
        auto candidate = server.connect();
        if (candidate.hello("newcomer")) {
            admitted.emplace(std::move(candidate));
        } else {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(admitted) << server.log();
    EXPECT_TRUE(server.wait_log("Client hello: newcomer (protocol v1)"));
    EXPECT_TRUE(idle[31].list_sessions()) << "the others are still served";
}

class Tls : public ::testing::Test {
protected:
    ServerUnderTest server_{std::vector<std::string>{"--tls"}};
    std::filesystem::path cert() const { return server_.config_dir() / "zephrane" / "cert.pem"; }
    // Copies the fixture's plain TCP target and adds the given TLS options, so each case differs
    // only in how the client checks the server.
    client::TcpTarget tls_target(client::TlsOptions options) const {
        auto target = server_.target();
        target.tls = std::move(options);
        return target;
    }
};

TEST_F(Tls, TrustedAndUncheckedClientsGetThroughAPlainClientFailsTheHandshake) {
    client::TlsOptions trusted;
    trusted.trust_cert = cert();
    auto client = Client::connect(tls_target(trusted));
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(client->hello());
    ASSERT_TRUE(client->list_sessions());
    EXPECT_TRUE(server_.wait_log("TLS handshake complete for " + client->connection().local_address()));

    client::TlsOptions any;
    any.accept_any = true;
    auto unchecked = Client::connect(tls_target(any));
    ASSERT_TRUE(unchecked) << unchecked.error().message();
    EXPECT_TRUE(unchecked->hello());

    // Without the certificate the client refuses the self-signed server.
    EXPECT_FALSE(Client::connect(tls_target(client::TlsOptions{})));

    // A client without TLS sends its hello in clear; the server logs this as a failed handshake
    // and, by the count below, never as a session error.
    auto plain = server_.connect();
    const std::string peer = plain.connection().local_address();
    EXPECT_FALSE(plain.hello());
    EXPECT_TRUE(server_.wait_log("TLS handshake failed for " + peer + ": ")) << server_.log();
    EXPECT_EQ(count_of(server_.log(), "Session error for " + peer), 0u);
}

// Runs openssl s_client once per protocol version; -verify_return_error makes a failed certificate
// check end it with a nonzero status, and the count taken before each run shows one more logged
// handshake.
TEST_F(Tls, OpensslCompletesTls13AndTls12Handshakes) {
    for (const std::string version : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(version);
        const std::size_t before = count_of(server_.log(), "TLS handshake complete for ");
        auto result = run_process({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server_.port()),
                                   version, "-CAfile", cert().string(), "-verify_return_error"},
                                  {}, 30s);
        EXPECT_EQ(result.status, 0) << result.err;
        const std::string expected = version == "-tls1_3" ? "New, TLSv1.3" : "New, TLSv1.2";
        EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("Verify return code: 0 (ok)"), std::string::npos) << result.out;
        EXPECT_TRUE(server_.wait_log_count("TLS handshake complete for ", before + 1));
    }
}

TEST(Ipv6, BareAndBracketedIpv6LoopbackBothBind) {
    // The listening line repeats the bind argument exactly as given, with or without brackets,
    // while the client connects to bare ::1 and its address prints bracketed.
    for (const std::string bind : {"::1", "[::1]"}) {
        SCOPED_TRACE(bind);
        ServerUnderTest server({"--bind", bind});
        EXPECT_TRUE(server.wait_log("Listening on " + bind + ":" + std::to_string(server.port()) +
                                    " (max 32 sessions)"));
        auto client = Client::connect(client::TcpTarget{"::1", server.port(), std::nullopt});
        ASSERT_TRUE(client) << client.error().message();
        ASSERT_TRUE(client->hello());
        EXPECT_TRUE(client->connection().local_address().starts_with("[::1]:"));
        EXPECT_TRUE(server.wait_log("Connection from " + client->connection().local_address() + " (1 active)"));
    }
}

}  // namespace
}  // namespace zephrane::test
