// Greeting, session control and the create/attach checks against the real server.
#include "server_fixture.h"

#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace zephrane::test {
namespace {

using namespace std::chrono_literals;
using client::Client;
using protocol::Message;

// True when the server ended the connection (end of stream or a reset) within the bound.
bool server_closed(Client& client) {
    // Waits up to 10 s. A received message means the connection is still open, and an empty result
    // means the stream ended.
    auto next = client.connection().receive(10s);
    if (next) {
        return !*next;
    }
    // Any error other than the timeout, such as a reset, also counts as the server having closed
    // the connection.
    return next.error().message() != "timed out waiting for a message";
}

protocol::Bytes frame_with_bad_body() { return {'Z', 'P', 0x0C, 1, 0, 0, 0, 0xFF}; }

TEST(Control, HelloIsAnsweredWithHelloAck) {
    ServerUnderTest server;
    auto client = server.connect();
    auto ack = client.hello("unit \"probe\"");
    ASSERT_TRUE(ack) << ack.error().message();
    EXPECT_EQ(ack->server_name, "zephrane-server");
    EXPECT_EQ(ack->protocol_version, 1u);
    // The session id is derived from the server's own process id.
    EXPECT_EQ(ack->session_id, "session-" + std::to_string(server.process().pid()));
    EXPECT_FALSE(ack->auth_required);
    EXPECT_TRUE(server.wait_log("Connection from " + client.connection().local_address() + " (1 active)"));
    // The quotes in the client name appear in the log as sent.
    EXPECT_TRUE(server.wait_log("Client hello: unit \"probe\" (protocol v1)"));
}

TEST(Control, AnotherProtocolVersionGetsVersionOneAndAWarningAndCarriesOn) {
    ServerUnderTest server;
    auto client = server.connect();
    auto ack = client.hello("future-client", 2);
    ASSERT_TRUE(ack) << ack.error().message();
    // The server answers with its own version 1 instead of refusing the client.
    EXPECT_EQ(ack->protocol_version, 1u);
    EXPECT_TRUE(server.wait_log("Client hello: future-client (protocol v2)"));
    EXPECT_TRUE(server.wait_log("Protocol version mismatch: client=2, server=1"));
    // A later request still succeeds, which shows the connection survived the mismatch.
    auto sessions = client.list_sessions();
    ASSERT_TRUE(sessions) << sessions.error().message();
}

// What a misbehaving client does, and the line the server logs for it: either the session
// error logged for the connection, or a quiet end (that line and no session error).
struct Misbehaviour {
    std::string name;
    // When set, the client sends Hello first, so the act runs in session control rather than in
    // the greeting.
    bool greet_first;
    std::function<void(Client&)> act;
    // Set when the act closes the connection itself, so there is no server close to wait for.
    bool client_hangs_up;
    std::string logged;
    // When false, the logged line must appear as a new plain line, and no session error line may
    // be logged for this client.
    bool is_session_error;
};

TEST(Control, UnexpectedMessagesDecodeErrorsAndEarlyEndsAreLoggedExactly) {
    ServerUnderTest server;
    // Each helper returns an action that keeps its own copy of the message or bytes, because the
    // actions live on in the cases vector.
    auto send = [](Message m) { return [m](Client& c) { ASSERT_TRUE(c.connection().send(m)); }; };
    auto raw = [](protocol::Bytes b) { return [b](Client& c) { ASSERT_TRUE(c.connection().send_raw(b)); }; };
    auto hang_up = [](Client& c) { c.connection().close(); };
    const std::vector<Misbehaviour> cases = {
        {"nothing at all", false, hang_up, true, "Client disconnected before Hello", false},
        {"bad magic", false, raw({'X', 'Y', 1, 0, 0, 0, 0}), false, "failed to decode Hello: invalid magic bytes", true},
        {"bad body", false, raw(frame_with_bad_body()), false, "failed to decode Hello", true},
        {"half a frame", false,
         [](Client& c) {
             ASSERT_TRUE(c.connection().send_raw(std::vector<std::uint8_t>{'Z', 'P', 1, 9, 0}));
             c.connection().close();
         },
         true, "failed to decode Hello", true},
        {"list first", false, send(protocol::SessionList{}), false, "expected Hello, got SessionList", true},
        {"ping in control", true, send(protocol::Ping{1}), false, "expected a session control message, got Ping",
         true},
        {"second hello", true, send(protocol::Hello{1, "again"}), false,
         "expected a session control message, got Hello", true},
        {"session end in control", true, send(protocol::SessionEnd{"bye"}), false,
         "expected a session control message, got SessionEnd", true},
        {"leave after hello", true, hang_up, true, "Client disconnected before selecting a session", false},
        {"bad body in control", true, raw(frame_with_bad_body()), false,
         "control decode error: decode error: decode error: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server serves every case in turn, each with a fresh connection.
        auto client = c.greet_first ? server.greeted() : server.connect();
        // The prefix is keyed on this client's local address, so session errors left by earlier
        // cases do not match.
        const std::string error_line = "Session error for " + client.connection().local_address() + ": ";
        // The quiet lines can already be in the log from earlier cases, so the count is taken
        // first and one more occurrence is required.
        const std::size_t quiet_before = count_of(server.log(), c.logged);
        c.act(client);
        if (!c.client_hangs_up) {
            EXPECT_TRUE(server_closed(client));
        }
        if (c.is_session_error) {
            EXPECT_TRUE(server.wait_log(error_line + c.logged)) << server.log();
        } else {
            ASSERT_TRUE(server.wait_log_count(c.logged, quiet_before + 1)) << server.log();
            // The session error, if one were (wrongly) logged, follows within moments.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(count_of(server.log(), error_line), 0u) << server.log();
        }
    }
}

// One frame whose body names a message variant of the peer's choosing.
protocol::Bytes frame_naming_variant(const std::string& name) {
    // The name's length is added into the second byte, and the body length later fills a single
    // header byte, so a name is only usable here while those sums fit in one byte each.
    protocol::Bytes body{0xA1, static_cast<std::uint8_t>(0x60 + name.size())};
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0xA0);
    protocol::Bytes frame{'Z', 'P', 0, static_cast<std::uint8_t>(body.size()), 0, 0, 0};
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Texts a peer chooses reach the log escaped (no forged line, no line disguised by
// terminal or bidirectional controls) and bounded (no log flooded by one huge name): in
// Hello, and in the decode errors that quote what the peer sent.
TEST(Control, PeerTextsReachTheLogEscapedAndBounded) {
    ServerUnderTest server;
    // After a raw newline this text would look like a separate log line of its own.
    const std::string forged_line = "2026-01-01T00:00:00.000000Z  info zephrane_server::main: forged";
    auto named = server.greeted("probe\x1b[31m\x07\n" + forged_line + "\xc2\x85\xe2\x80\xae");
    // In the expected text, the escape, bell, newline and the two trailing code points all appear
    // as escapes, so nothing forged starts a new line.
    EXPECT_TRUE(server.wait_log("Client hello: probe\\u{1b}[31m\\u{7}\\n" + forged_line +
                                "\\u{85}\\u{202e} (protocol v1)"))
        << server.log();

    // Sent by a greeted client, the frame hits the control-phase decoder, whose error quotes the
    // unknown variant name.
    ASSERT_TRUE(named.connection().send_raw(frame_naming_variant("Ping\nforged\x1b]0;")));
    EXPECT_TRUE(server.wait_log("unknown variant `Ping\\nforged\\u{1b}]0;`")) << server.log();
    auto unnamed = server.connect();
    // An ungreeted client gets the same quoting from the Hello decoder.
    ASSERT_TRUE(unnamed.connection().send_raw(frame_naming_variant("Hello\r\xe2\x80\x8f")));
    EXPECT_TRUE(server.wait_log("failed to decode Hello: decode error: decode error: unknown variant "
                                "`Hello\\r\\u{200f}`"))
        << server.log();

    auto huge = server.greeted(std::string(1024 * 1024, 'N'));
    // The log keeps only the first 256 characters of the name, then an ellipsis and the full
    // length in bytes (1024 × 1024 = 1048576).
    EXPECT_TRUE(server.wait_log("Client hello: " + std::string(256, 'N') + "\u2026 (1048576 bytes) (protocol v1)"));
    EXPECT_TRUE(huge.list_sessions()) << "the connection carries on";
    EXPECT_LT(server.log().size(), 16u * 1024) << "one name flooded the log";
    EXPECT_FALSE(server.log().contains("\n" + forged_line)) << server.log();
    // No raw escape byte may appear anywhere in the log.
    EXPECT_FALSE(server.log().contains("\x1b")) << server.log();
}

// Peers that connect and then say nothing (no TLS ClientHello, no Hello, no credentials) are
// disconnected once the handshake time limit has passed, so that they cannot hold every
// admission slot; a client past its handshake is not.
TEST(Control, SilentPeersAreDisconnectedAfterTheHandshakeTimeLimit) {
    ServerUnderTest plain;
    // Three separate servers cover the three handshake stages a peer can stall in.
    ServerUnderTest tls({"--tls"});
    ServerUnderTest auth({"--auth"});
    auto no_hello = plain.connect();
    auto greeted = plain.greeted("busy-in-control");
    // A plain TCP connection to the TLS server never sends a ClientHello.
    auto no_client_hello = Client::connect(client::TcpTarget{"127.0.0.1", tls.port(), std::nullopt});
    ASSERT_TRUE(no_client_hello.has_value()) << no_client_hello.error().message();
    // This client greets the auth server but never answers its credentials request.
    auto no_credentials = auth.greeted("no-credentials");

    for (Client* silent : {&no_hello, &*no_client_hello, &no_credentials}) {
        auto next = silent->connection().receive(40s);
        // An AuthRequest counts as expected traffic, not as staying open. The 40 s bound leaves
        // room for the 10 s limit the server logs below.
        bool closed = next ? !*next || std::holds_alternative<protocol::AuthRequest>(**next) : true;
        if (next && *next) {  // the AuthRequest comes first; then the connection ends
            auto after = silent->connection().receive(40s);
            // After the AuthRequest, only an end of stream or a non-timeout error counts as
            // closed.
            closed = after ? !*after : after.error().message() != "timed out waiting for a message";
        }
        EXPECT_TRUE(closed) << (next ? "" : next.error().message());
    }
    EXPECT_TRUE(plain.wait_log("Session error for " + no_hello.connection().local_address() +
                               ": handshake timed out after 10 s"))
        << plain.log();
    EXPECT_TRUE(tls.wait_log("TLS handshake failed for " + no_client_hello->connection().local_address() +
                             ": handshake timed out after 10 s"))
        << tls.log();
    EXPECT_TRUE(auth.wait_log("Session error for " + no_credentials.connection().local_address() +
                              ": handshake timed out after 10 s"))
        << auth.log();
    // The greeted client has lived through the whole wait above, past the limit, and is still
    // served.
    EXPECT_TRUE(greeted.list_sessions()) << "a client in session control keeps its connection";
}

class ControlWithRegistry : public ::testing::Test {
protected:
    ServerUnderTest server_;
    TempDir scratch_;
};

TEST_F(ControlWithRegistry, ListAndCloseAnswerFromTheRegistry) {
    const auto now = server::registry::now_unix();
    // Creation times 50 and 100 seconds in the past give the two records a known order. Only the
    // older one has an owner.
    FakeSession newer(server_.runtime_dir(), scratch_.path(), std::nullopt, now - 50);
    FakeSession older(server_.runtime_dir(), scratch_.path(), "alice", now - 100);

    auto client = server_.greeted();
    auto sessions = client.list_sessions();
    ASSERT_TRUE(sessions) << sessions.error().message();
    ASSERT_EQ(sessions->size(), 2u);
    EXPECT_EQ((*sessions)[0].session_id, older.id()) << "oldest first";
    EXPECT_EQ((*sessions)[1].session_id, newer.id());
    // The mode and size come from the fixed values FakeSession writes into every record.
    EXPECT_EQ((*sessions)[0].mode, "app: foot");
    EXPECT_EQ((*sessions)[0].width, 1280u);
    EXPECT_EQ((*sessions)[0].height, 720u);
    // The age is a range because real time passes after the record is created.
    EXPECT_GE((*sessions)[0].age_secs, 100u);
    EXPECT_LT((*sessions)[0].age_secs, 200u);
    EXPECT_FALSE((*sessions)[0].attached);
    EXPECT_TRUE(server_.wait_log("Listing 2 live session(s)"));

    // Without authentication any session can be closed, owned or not.
    auto reason = client.close_session(older.id());
    ASSERT_TRUE(reason) << reason.error().message() << server_.log();
    EXPECT_EQ(*reason, "closed " + older.id());
    // The server signalled the recorded pid, and the expected status encodes death by SIGTERM as
    // 128 plus the signal number.
    EXPECT_EQ(older.compositor().wait_exit(10s), 128 + SIGTERM);
    // Closing also removes the registry record.
    EXPECT_FALSE(server::registry::read(older.id()));
    EXPECT_TRUE(server_.wait_log("Client requested close of session " + older.id()));

    auto unknown = client.close_session("s0123456789ab");
    ASSERT_TRUE(unknown) << unknown.error().message();
    // Closing an id with no record gets the same answer as a real close.
    EXPECT_EQ(*unknown, "closed s0123456789ab");

    auto left = client.list_sessions();
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().session_id, newer.id());
    EXPECT_TRUE(server_.wait_log("Listing 1 live session(s)"));
}

TEST_F(ControlWithRegistry, AttachToAMissingOrDeadSessionEndsWithoutAnError) {
    FakeSession dead(server_.runtime_dir(), scratch_.path(), std::nullopt, server::registry::now_unix());
    // The record stays in the registry while its process is gone.
    dead.compositor().signal(SIGKILL);
    ASSERT_TRUE(dead.compositor().wait_exit(10s));

    // A well-formed unknown id, the dead session and a path-shaped id all take the same answer
    // path.
    for (const std::string& id : {std::string("s00000000beef"), dead.id(), std::string("../../etc/passwd")}) {
        SCOPED_TRACE(id);
        auto client = server_.greeted();
        protocol::SessionAttach attach;
        attach.session_id = id;
        ASSERT_TRUE(client.connection().send(attach));
        auto end = client.expect<protocol::SessionEnd>(10s);
        ASSERT_TRUE(end) << end.error().message();
        EXPECT_EQ(end->reason, "no such session: " + id);
        EXPECT_TRUE(server_closed(client));
        EXPECT_TRUE(server_.wait_log("attach to unknown/dead session " + id));
        // Ending on a missing session is not treated as a session error.
        EXPECT_EQ(count_of(server_.log(), "Session error for " + client.connection().local_address()), 0u);
    }
}

TEST_F(ControlWithRegistry, CreateWithARejectedStringEndsTheConnectionBeforeAnythingStarts) {
    struct Case {
        protocol::SessionCreate request;
        std::string error;
    };
    protocol::SessionCreate bad_command;
    // The semicolon in the command is what gets rejected.
    bad_command.mode = protocol::SessionMode::app("xterm;id", {});
    bad_command.width = 1280;
    bad_command.height = 720;
    protocol::SessionCreate bad_preset;
    bad_preset.mode = protocol::SessionMode::desktop();
    bad_preset.width = 800;
    bad_preset.height = 600;
    bad_preset.desktop_shell = "";  // empty counts as absent, so it is not what gets refused
    bad_preset.encoder_preset = "fast;reboot";
    for (const auto& c : std::vector<Case>{
             {bad_command, "rejected app command: failed to start compositor: rejected shell metacharacter ';' in "
                           "command: xterm;id"},
             {bad_preset, "rejected encoder_preset: failed to start compositor: rejected shell metacharacter ';'"}}) {
        auto client = server_.greeted();
        // A list first: several control requests may precede the create.
        ASSERT_TRUE(client.list_sessions());
        ASSERT_TRUE(client.connection().send(c.request));
        // The server ends the connection without sending any reply to the create.
        EXPECT_TRUE(server_closed(client)) << "nothing is sent back";
        EXPECT_TRUE(server_.wait_log("Session error for " + client.connection().local_address() + ": " + c.error))
            << server_.log();
    }
    // The create request is logged before it is rejected.
    EXPECT_TRUE(server_.wait_log("Create session: 1280x720 mode="));
    EXPECT_TRUE(server_.wait_log(" audio=false quality=75 desktop_shell=None"));
    // An empty desktop shell is logged as present-but-empty, unlike the None of the first case.
    EXPECT_TRUE(server_.wait_log("Create session: 800x600 mode=Desktop audio=false quality=75 desktop_shell=Some(\"\")"));
    // A rejected create leaves no live record in the registry.
    EXPECT_TRUE(server::registry::list_alive().empty()) << "no record was written";
    // Exactly one session error per case, and no others.
    EXPECT_EQ(count_of(server_.log(), "Session error"), 2u) << server_.log();
}

}  // namespace
}  // namespace zephrane::test
