// SSH-subsystem mode: the protocol on standard input and output of one process.
#include "server_fixture.h"

#include "protocol/frame.h"

#include <gtest/gtest.h>

namespace zephrane::test {
namespace {

// Encodes one message into the bytes a client writes to the server's standard input; a failed
// encode fails the test, and whatever the buffer holds is still returned.
std::string frame_of(const protocol::Message& message) {
    protocol::ByteBuffer buffer;
    EXPECT_TRUE(protocol::ZephraneCodec{}.encode(message, buffer));
    return std::string(buffer.readable().begin(), buffer.readable().end());
}

// Decodes the server's standard output frame by frame; the loop stops when decode yields nothing
// or an error, and any bytes left undecoded then fail the test.
std::vector<protocol::Message> messages_in(const std::string& bytes) {
    protocol::ByteBuffer buffer;
    buffer.append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::vector<protocol::Message> out;
    while (auto next = protocol::ZephraneCodec{}.decode(buffer)) {
        if (!*next) {
            break;
        }
        out.push_back(std::move(**next));
    }
    EXPECT_TRUE(buffer.empty()) << "standard output carries whole frames only";
    return out;
}

class Subsystem : public ::testing::Test {
protected:
    // Runs the server with --subsystem and any extra flags, feeding input to its standard input;
    // home, runtime and config directories all lie inside this test's temporary directory.
    ProcessResult run(const std::string& input, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {built_binary("zephrane-server").string(), "--subsystem"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        SpawnOptions options;
        options.env = server_env(dir_.path(), dir_.path(), dir_.path() / "config");
        options.input = input;
        return run_process(argv, options);
    }
    TempDir dir_;
};

TEST_F(Subsystem, AHelloOnStandardInputIsAnsweredOnStandardOutputEvenWithAuth) {
    // Hello and SessionList go in back to back; the input then ends, which the server logs as a
    // disconnect before any session was chosen.
    const std::string input = frame_of(protocol::Hello{1, "over-ssh"}) + frame_of(protocol::SessionList{});
    auto result = run(input, {"--auth"});
    EXPECT_EQ(result.status, 0) << result.err;
    auto replies = messages_in(result.out);
    ASSERT_EQ(replies.size(), 2u) << result.err;
    const auto* ack = std::get_if<protocol::HelloAck>(&replies[0]);
    ASSERT_NE(ack, nullptr) << replies[0].variant_name();
    EXPECT_EQ(ack->protocol_version, 1u);
    EXPECT_EQ(ack->server_name, "zephrane-server");
    EXPECT_FALSE(ack->auth_required) << "the SSH server has authenticated the user already";
    EXPECT_TRUE(std::holds_alternative<protocol::SessionListResult>(replies[1]));
    EXPECT_NE(result.err.find("Starting in SSH subsystem mode"), std::string::npos);
    EXPECT_NE(result.err.find("Client hello: over-ssh (protocol v1)"), std::string::npos);
    EXPECT_NE(result.err.find("Client disconnected before selecting a session"), std::string::npos);
}

TEST_F(Subsystem, AConnectionErrorBecomesTheProcessResult) {
    // A Ping before Hello breaks the handshake: the server exits with status 1, prints the error
    // on standard error and writes nothing to standard output.
    auto result = run(frame_of(protocol::Ping{1}));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Error: expected Hello, got Ping"), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty());
}

TEST_F(Subsystem, TheClientLibrarySpeaksThroughACommand) {
    // The client library spawns this shell command and talks over its pipes; the server's log on
    // standard error is discarded.
    const std::string command = "XDG_RUNTIME_DIR=" + dir_.path().string() + " " +
                                built_binary("zephrane-server").string() + " --subsystem 2>/dev/null";
    auto client = client::Client::connect(client::CommandTarget{command});
    ASSERT_TRUE(client) << client.error().message();
    auto ack = client->hello();
    ASSERT_TRUE(ack) << ack.error().message();
    EXPECT_FALSE(ack->auth_required);
    auto sessions = client->list_sessions();
    ASSERT_TRUE(sessions) << sessions.error().message();
    EXPECT_TRUE(sessions->empty());
    // Closing an id with no matching session still yields a reason, checked word for word below.
    auto reason = client->close_session("s0000000000aa");
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "closed s0000000000aa");
}

}  // namespace
}  // namespace zephrane::test
