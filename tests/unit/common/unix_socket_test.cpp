// Connecting to Unix sockets: who is at the other end, and no wait on a listener that has
// stopped taking connections (a hung compositor).
#include "common/unix_socket.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace zephrane {
namespace {

TEST(UnixSocket, ConnectsReportsItsPeerAndNeverWaitsOnAFullBacklog) {
    const test::TempDir temp;
    const std::string dir = temp.path().string();
    const std::string path = dir + "/listener";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);  // never accepted from: the queue fills at once

    std::vector<UniqueFd> pending;
    int error = 0;
    for (int i = 0; i < 16 && error == 0; ++i) {
        auto connected = connect_unix_socket(path);
        if (!connected) {
            error = connected.error();
            break;
        }
        EXPECT_EQ(::fcntl(connected->get(), F_GETFL) & O_NONBLOCK, 0) << "the socket blocks once connected";
        auto peer = peer_credentials(connected->get());
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(peer->pid, ::getpid());
        EXPECT_EQ(peer->uid, ::getuid());
        pending.push_back(std::move(*connected));
    }
    EXPECT_FALSE(pending.empty());
    EXPECT_EQ(error, EAGAIN) << "a full backlog is reported, not waited on";

    EXPECT_EQ(connect_unix_socket(dir + "/missing").error(), ENOENT);
    EXPECT_EQ(connect_unix_socket(std::string(200, 'x')).error(), ENAMETOOLONG);
}

}  // namespace
}  // namespace zephrane
