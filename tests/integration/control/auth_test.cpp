// PAM authentication against a real account, and the ownership rules it enables.
#include "server_fixture.h"

#include "support/throwaway_user.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

namespace zephrane::test {
namespace {

using namespace std::chrono_literals;
using client::Client;

// A per-run account name; the password holds a space and a semicolon, so it must pass through
// unchanged as one field.
const std::string USER = test::unique_user_name("ztctl_pam");
constexpr const char* PASSWORD = "Corr3ct horse;battery";

// How often `needle` occurs in the writable memory of a process, read through /proc (root).
std::size_t copies_in_memory(pid_t pid, const std::string& needle) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    UniqueFd memory(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(memory.valid());
    std::size_t count = 0;
    std::string line;
    std::vector<char> chunk(1 << 20);
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range;
        std::string perms;
        fields >> range >> perms;
        // The second permission letter is w for a writable mapping, as in rw-p; read-only code and
        // data are skipped.
        if (perms.size() < 2 || perms[1] != 'w') {
            continue;
        }
        const auto dash = range.find('-');
        const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // The last bytes of a chunk go before the next one, so that a copy across a border is
        // found (once: they are too few to hold a whole copy themselves).
        std::string carry;
        for (uint64_t at = start; at < end;) {
            const auto want = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), end - at));
            const ssize_t got = ::pread(memory.get(), chunk.data(), want, static_cast<off_t>(at));
            // A failed or empty read gives up on the rest of this mapping only; the outer loop
            // moves on to the next one.
            if (got <= 0) {
                break;
            }
            const std::string window = carry + std::string(chunk.data(), static_cast<std::size_t>(got));
            // Searching again from hit + 1 also counts copies that overlap each other.
            for (auto hit = window.find(needle); hit != std::string::npos; hit = window.find(needle, hit + 1)) {
                ++count;
            }
            // With the 32-byte needle the test below uses, the last 31 bytes are carried, one
            // fewer than a whole copy.
            carry = window.substr(window.size() - std::min(window.size(), needle.size() - 1));
            at += static_cast<uint64_t>(got);
        }
    }
    return count;
}

class Auth : public ::testing::Test {
protected:
    // The account must exist before the server starts with --auth; without root it cannot be
    // created, so the test is skipped.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "creating a throwaway user needs root";
        }
        user_ = std::make_unique<ThrowawayUser>(USER, PASSWORD);
        server_ = std::make_unique<ServerUnderTest>(std::vector<std::string>{"--auth"});
    }

    // Greeted and past the AuthRequest, ready to send an AuthResponse (or something else).
    Client awaiting_credentials() {
        auto client = server_->connect();
        auto ack = client.hello();
        EXPECT_TRUE(ack && ack->auth_required);
        auto request = client.expect<protocol::AuthRequest>(10s);
        EXPECT_TRUE(request) << request.error().message();
        if (request) {
            EXPECT_EQ(request->methods, std::vector<std::string>{"password"});
        }
        return client;
    }

    // True when the stream closes (an empty message) or fails in any way but a timeout within ten
    // seconds; a received message, or ten silent seconds, gives false.
    static bool ends_without_reply(Client& client) {
        auto next = client.connection().receive(10s);
        return next.has_value() ? !next->has_value() : next.error().message() != "timed out waiting for a message";
    }

    std::unique_ptr<ThrowawayUser> user_;
    std::unique_ptr<ServerUnderTest> server_;
};

TEST_F(Auth, TheRightPasswordIsAcceptedThroughTheLoginService) {
    auto client = server_->connect();
    ASSERT_TRUE(client.hello());
    auto result = client.authenticate(USER, PASSWORD);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->message, "authenticated");
    EXPECT_TRUE(server_->wait_log("Client authenticated"));
    struct stat st {};
    // The expected service name follows the same rule as the server's log line: the zephrane PAM
    // service when its file is present, login otherwise.
    const std::string service = ::stat("/etc/pam.d/zephrane", &st) == 0 ? "zephrane" : "login";
    EXPECT_TRUE(server_->wait_log(std::string("PAM: user '") + USER + "' authenticated via '" + service + "'"));
    EXPECT_TRUE(client.list_sessions()) << "the control phase follows";
    EXPECT_EQ(count_of(server_->log(), PASSWORD), 0u) << "the password is never logged";
}

TEST_F(Auth, AWrongPasswordIsRefusedNoSoonerThanThreeSecondsLaterAndTheConnectionCloses) {
    auto client = awaiting_credentials();
    const std::string peer = client.connection().local_address();
    ASSERT_TRUE(client.connection().send(protocol::AuthResponse{USER, "wrong password"}));
    // The clock starts once the response is sent, so the three-second floor measures only the
    // server's delay before answering.
    const auto sent = std::chrono::steady_clock::now();
    auto result = client.expect<protocol::AuthResult>(60s);
    const auto waited = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->message, "authentication failed");
    EXPECT_GE(waited, 3s);
    EXPECT_TRUE(ends_without_reply(client));
    EXPECT_TRUE(server_->wait_log(std::string("PAM: user '") + USER + "' auth failed (rc="));
    EXPECT_TRUE(server_->wait_log("Session error for " + peer + ": authentication failed"));
    // The wrong password is checked for in the log just as the right one is in the test above.
    EXPECT_EQ(count_of(server_->log(), "wrong password"), 0u);
}

// A wrong password holds PAM for its fail delay; those delays run side by side on PAM's own
// threads, so a correct login that starts while twelve of them are under way is answered
// before any of them.
TEST_F(Auth, FailedLoginsNeverQueueUpInFrontOfACorrectOne) {
    std::vector<Client> guessing;
    // All twelve clients reach the credential step before any guess is sent, so all twelve
    // failures are under way when the correct login begins.
    for (int i = 0; i < 12; ++i) {
        guessing.push_back(awaiting_credentials());
    }
    for (auto& guess : guessing) {
        ASSERT_TRUE(guess.connection().send(protocol::AuthResponse{USER, "wrong password"}));
    }
    auto client = server_->connect();
    ASSERT_TRUE(client.hello());
    auto result = client.authenticate(USER, PASSWORD);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->success);
    for (auto& guess : guessing) {
        // A one-millisecond timeout only picks up a reply already received, so a timeout here
        // means this guess was still unanswered.
        auto early = guess.connection().receive(std::chrono::milliseconds(1));
        ASSERT_FALSE(early.has_value()) << "a failed login was answered before the correct one";
        EXPECT_EQ(early.error().message(), "timed out waiting for a message");
    }
    // Each guess still gets its refusal in the end, within 60 seconds.
    for (auto& guess : guessing) {
        auto refused = guess.expect<protocol::AuthResult>(60s);
        ASSERT_TRUE(refused) << refused.error().message();
        EXPECT_FALSE(refused->success);
    }
}

// Once a client is authenticated, the AuthResponse frame it sent (password included) is not
// left in the server's memory: the connection's read buffer is wiped. The frame is recognised
// by its encoded credential field (key, text header, password). Plain TCP only: over TLS,
// OpenSSL now and then keeps decrypted bytes of its own, which this server does not control.
TEST_F(Auth, TheCredentialsFrameDoesNotStayInTheServersMemory) {
    auto client = server_->connect();
    ASSERT_TRUE(client.hello());
    auto result = client.authenticate(USER, PASSWORD);
    ASSERT_TRUE(result && result->success);
    // Listing sessions first proves the server has moved on from the AuthResponse before its
    // memory is searched.
    ASSERT_TRUE(client.list_sessions()) << "the server is past authentication";
    // Worked example: the password is 21 bytes, so the header byte is 0x60 + 21 = 0x75 and the
    // needle is 10 + 1 + 21 = 32 bytes.
    const std::string encoded_credential =
        std::string("credential") + static_cast<char>(0x60 + std::string_view(PASSWORD).size()) + PASSWORD;
    EXPECT_EQ(copies_in_memory(server_->process().pid(), encoded_credential), 0u);
}

// Two ways to skip the credentials: send another request type, or hang up; each is logged as a
// session error naming the peer.
TEST_F(Auth, AnythingButCredentialsEndsTheConnectionWithoutAnAuthResult) {
    {
        auto client = awaiting_credentials();
        const std::string peer = client.connection().local_address();
        ASSERT_TRUE(client.connection().send(protocol::SessionList{}));
        EXPECT_TRUE(ends_without_reply(client)) << "no AuthResult, no SessionListResult";
        EXPECT_TRUE(server_->wait_log("Session error for " + peer + ": expected AuthResponse, got SessionList"));
    }
    {
        auto client = awaiting_credentials();
        const std::string peer = client.connection().local_address();
        client.connection().close();
        EXPECT_TRUE(server_->wait_log("Session error for " + peer + ": connection closed before AuthResponse"));
    }
}

TEST_F(Auth, AnAuthenticatedUserSeesClosesAndAttachesOnlyOwnAndUnownedSessions) {
    TempDir scratch;
    // The fake sessions started 30, 20 and 10 seconds ago under this user, no owner and another
    // user; the expected listing, own before unowned, follows those start times.
    const auto now = server::registry::now_unix();
    FakeSession own(server_->runtime_dir(), scratch.path(), std::string(USER), now - 30);
    FakeSession unowned(server_->runtime_dir(), scratch.path(), std::nullopt, now - 20);
    FakeSession foreign(server_->runtime_dir(), scratch.path(), std::string("someone-else"), now - 10);

    auto client = server_->connect();
    ASSERT_TRUE(client.hello());
    ASSERT_TRUE(client.authenticate(USER, PASSWORD));
    auto sessions = client.list_sessions();
    ASSERT_TRUE(sessions) << sessions.error().message();
    ASSERT_EQ(sessions->size(), 2u);
    EXPECT_EQ((*sessions)[0].session_id, own.id());
    EXPECT_EQ((*sessions)[1].session_id, unowned.id());
    EXPECT_TRUE(server_->wait_log("Listing 2 live session(s)"));

    // The refusal arrives as the close call's result text, not as an error, and leaves both the
    // registry record and the compositor in place; waiting 200 ms for an exit that never comes
    // shows it still runs.
    auto refused = client.close_session(foreign.id());
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(*refused, "not authorized to close this session");
    EXPECT_TRUE(server_->wait_log("refusing SessionClose for " + foreign.id() +
                                  ": not owned by the authenticated caller"));
    EXPECT_TRUE(server::registry::read(foreign.id())) << "the record stays";
    EXPECT_FALSE(foreign.compositor().wait_exit(200ms)) << "the compositor keeps running";

    // The unowned session can be closed by this user, unlike the foreign one.
    auto closed = client.close_session(unowned.id());
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, "closed " + unowned.id());

    // Attaching is refused differently: the server answers with SessionEnd giving the reason and
    // then closes the connection.
    protocol::SessionAttach attach;
    attach.session_id = foreign.id();
    ASSERT_TRUE(client.connection().send(attach));
    auto end = client.expect<protocol::SessionEnd>(10s);
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(end->reason, "not authorized to attach to this session");
    EXPECT_TRUE(ends_without_reply(client));
    EXPECT_TRUE(server_->wait_log("refusing SessionAttach for " + foreign.id() +
                                  ": not owned by the authenticated caller"));
}

}  // namespace
}  // namespace zephrane::test
