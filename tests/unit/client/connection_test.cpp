// A server that has gone away is an error of the client's next write, never SIGPIPE: the
// client library leaves the process's signal disposition alone, so a program using it with
// SIGPIPE at its default would otherwise die.
#include "client/connection.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace zephrane::client {
namespace {

bool sigpipe_is_default() {
    struct sigaction current {};
    return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

// Waits for the end of the peer's stream, then writes until a write fails. True when a write
// failed and the signal disposition is still the default one.
bool write_fails_after_peer_left(Connection& connection) {
    auto end = connection.receive(std::chrono::seconds(10));
    if (!end || end->has_value()) {
        return false;  // no end of stream: the peer did not go away
    }
    const std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
    for (int i = 0; i < 100; ++i) {
        if (!connection.send_raw(chunk)) {
            return sigpipe_is_default();
        }
    }
    return false;
}

class ClientWriteToGonePeer : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The command's end is a socket the command leaves when it exits.
TEST_F(ClientWriteToGonePeer, CommandThatExitedFailsTheWrite) {
    EXPECT_EXIT(
        {
            ::signal(SIGPIPE, SIG_DFL);
            auto connection = Connection::open(CommandTarget{"exit 0"});
            std::exit(connection && write_fails_after_peer_left(*connection) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A TCP server that accepts and closes at once.
TEST_F(ClientWriteToGonePeer, ClosedTcpConnectionFailsTheWrite) {
    EXPECT_EXIT(
        {
            ::signal(SIGPIPE, SIG_DFL);
            int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener, 1) != 0 ||
                ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                std::exit(2);
            }
            auto connection = Connection::open(TcpTarget{"127.0.0.1", ntohs(address.sin_port), std::nullopt});
            int accepted = ::accept(listener, nullptr, nullptr);
            if (!connection || accepted < 0) {
                std::exit(3);
            }
            ::close(accepted);
            std::exit(write_fails_after_peer_left(*connection) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zephrane::client
